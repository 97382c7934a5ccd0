// The official JavaScript client as a scripted participant of the end-to-end tests: it joins
// channels of the messaging stand-in and does what the test writes to its standard input, one
// JSON line per step; every message and presence event of its channels comes back as one JSON
// line on standard output.
//   {"op": "publish", "channel": C, "name": N, "data": D}
//   {"op": "enter", "channel": C, "data": D}
//   {"op": "members", "channel": C, "tag": T}  -> {"event": "members", "tag": T, "members": [...]}
//   {"op": "repeat", "channel": C, "name": N, "data": D, "every": MS, "tag": T}
//                                              publishes D every MS ms from now, its "ts" the
//                                              time of each publish in seconds, until
//   {"op": "stop", "tag": T}
//   {"op": "bye"}                              -> closes the client and exits 0
// Arguments: <module folder> <port> <client id> <key> <channel>...
'use strict';
const path = require('path');
const readline = require('readline');
const [moduleDir, port, clientId, key, ...channelNames] = process.argv.slice(2);
const Ably = require(path.join(moduleDir, 'node_modules', 'ably'));

const out = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const member = (p) => ({ action: p.action, clientId: p.clientId, connectionId: p.connectionId, data: p.data });

// Nothing may keep the puppet alive after the test is gone.
setTimeout(() => { out({ event: 'timeout' }); process.exit(3); }, 180000).unref();

const client = new Ably.Realtime({
  key, clientId, endpoint: '127.0.0.1', port: Number(port), tls: false, useBinaryProtocol: false, logLevel: 0,
});
client.connection.on('failed', (change) => { out({ event: 'failed', reason: String(change.reason) }); process.exit(2); });

async function main() {
  const channels = {};
  for (const name of channelNames) {
    const channel = client.channels.get(name);
    channels[name] = channel;
    await channel.presence.subscribe((p) => out({ event: 'presence', channel: name, ...member(p) }));
    await channel.subscribe((msg) => out({
      event: 'message', channel: name, name: msg.name, clientId: msg.clientId, connectionId: msg.connectionId,
      data: msg.data,
    }));
  }
  out({ event: 'ready', connectionId: client.connection.id });
  // A peer's heartbeats keep to the peer's own clock, whatever its steering process is doing.
  const repeats = {};
  const steps = readline.createInterface({ input: process.stdin });
  steps.on('close', () => process.exit(0));
  for await (const line of steps) {
    const step = JSON.parse(line);
    const channel = channels[step.channel];
    if (step.op === 'publish') await channel.publish(step.name, step.data);
    else if (step.op === 'enter') await channel.presence.enter(step.data);
    else if (step.op === 'members') out({ event: 'members', tag: step.tag, members: (await channel.presence.get()).map(member) });
    else if (step.op === 'repeat') {
      clearInterval(repeats[step.tag]);
      repeats[step.tag] = setInterval(() => {
        channel.publish(step.name, { ...step.data, ts: Date.now() / 1000 })
          .catch((e) => out({ event: 'error', reason: String(e), tag: step.tag }));
      }, step.every);
    } else if (step.op === 'stop') {
      clearInterval(repeats[step.tag]);
      delete repeats[step.tag];
    } else if (step.op === 'bye') { client.close(); process.exit(0); }
    out({ event: 'done', op: step.op, tag: step.tag });
  }
}
main().catch((e) => { out({ event: 'error', reason: String(e) }); process.exit(1); });
