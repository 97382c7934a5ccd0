// A member of a watch channel through the official JavaScript client, as a camera (or a
// viewer) would be: enters presence with the given data, prints {"event":"ready"}, and on
// the line "leave" from standard input leaves, closes and exits 0.
// Arguments: <module folder> <port> <channel> <client id> <key> <presence data as JSON>
'use strict';
const path = require('path');
const readline = require('readline');
const [moduleDir, port, channelName, clientId, key, data] = process.argv.slice(2);
const Ably = require(path.join(moduleDir, 'node_modules', 'ably'));
const out = (event) => process.stdout.write(JSON.stringify(event) + '\n');
setTimeout(() => { out({ event: 'timeout' }); process.exit(3); }, 90000).unref();

const client = new Ably.Realtime({
  key, clientId, endpoint: '127.0.0.1', port: Number(port), tls: false, useBinaryProtocol: false, logLevel: 0,
});
client.connection.on('failed', (change) => { out({ event: 'failed', reason: String(change.reason) }); process.exit(2); });

async function main() {
  const channel = client.channels.get(channelName);
  await channel.presence.enter(JSON.parse(data));
  out({ event: 'ready' });
  readline.createInterface({ input: process.stdin }).on('line', async (line) => {
    if (line.trim() !== 'leave') return;
    await channel.presence.leave();
    client.close();
    client.connection.once('closed', () => process.exit(0));
  });
}
main().catch((e) => { out({ event: 'error', reason: String(e) }); process.exit(1); });
