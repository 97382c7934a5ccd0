// Reads one track's initialization segment and fragments (given in order) with mp4box.js and
// prints, as JSON, what it found: the brands, and per track its codec, timescale, sample
// count, and the decode and composition times of its first sample.
// Usage: node mp4box-track-times.cjs INIT FRAGMENT...   (mp4box found through NODE_PATH)
const fs = require('fs');
const MP4Box = require('mp4box');

const file = MP4Box.createFile();
let info = null;
let error = null;
const tracks = new Map();
file.onError = (e) => { error = String(e); };
file.onReady = (i) => {
    info = i;
    for (const t of i.tracks) {
        tracks.set(t.id, { id: t.id, codec: t.codec, timescale: t.timescale, samples: 0, firstDts: null, firstCts: null });
        file.setExtractionOptions(t.id, null, { nbSamples: 1000000 });
    }
    file.start();
};
file.onSamples = (id, user, samples) => {
    const t = tracks.get(id);
    for (const s of samples) {
        if (t.firstDts === null) { t.firstDts = s.dts; t.firstCts = s.cts; }
        ++t.samples;
    }
    file.releaseUsedSamples(id, samples[samples.length - 1].number + 1);
};
let offset = 0;
for (const name of process.argv.slice(2)) {
    const bytes = fs.readFileSync(name);
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    buffer.fileStart = offset;
    offset += bytes.byteLength;
    file.appendBuffer(buffer);
}
file.flush();
process.stdout.write(JSON.stringify({
    error,
    brands: info ? info.brands : [],
    fragmented: info ? info.isFragmented : false,
    tracks: [...tracks.values()],
}) + '\n');
process.exit(error || !info ? 1 : 0);
