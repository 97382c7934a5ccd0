// A scripted peer: the official JavaScript client on one channel, entering presence with the
// given data. It prints one JSON line per event ("ready" with its connection id, each
// "message", each "presence") and takes one JSON command per line on standard input:
//   {"publish": NAME, "data": {...}}  publishes; "ts" is added as seconds since 1970 unless
//                                     "data" has one (talkback and call messages use seconds)
//   {"bye": true}                     leaves presence, closes the client and exits 0
// Arguments: <module folder> <port> <channel> <client id> <key> <presence data as JSON>
'use strict';
const path = require('path');
const readline = require('readline');
const [moduleDir, port, channelName, clientId, key, presence] = process.argv.slice(2);
const Ably = require(path.join(moduleDir, 'node_modules', 'ably'));

const out = (event) => process.stdout.write(JSON.stringify(event) + '\n');

// Nothing may keep the peer alive after the test is gone.
setTimeout(() => { out({ event: 'timeout' }); process.exit(3); }, 120000).unref();

const client = new Ably.Realtime({
  key, clientId, endpoint: '127.0.0.1', port: Number(port), tls: false, useBinaryProtocol: false, logLevel: 0,
});
client.connection.on('failed', (change) => { out({ event: 'failed', reason: String(change.reason) }); process.exit(2); });

async function main() {
  const channel = client.channels.get(channelName);
  await channel.presence.subscribe((p) => out({ event: 'presence', action: p.action, clientId: p.clientId, data: p.data }));
  await channel.subscribe((msg) => out({ event: 'message', name: msg.name, clientId: msg.clientId, data: msg.data }));
  await channel.presence.enter(JSON.parse(presence));
  readline.createInterface({ input: process.stdin }).on('line', async (line) => {
    const command = JSON.parse(line);
    if (command.publish) {
      const data = Object.assign({ ts: Date.now() / 1000 }, command.data);
      await channel.publish(command.publish, data);
      out({ event: 'published', name: command.publish });
    } else if (command.bye) {
      await channel.presence.leave();
      client.close();
      client.connection.once('closed', () => process.exit(0));
    }
  });
  out({ event: 'ready', connectionId: client.connection.id });
}
main().catch((e) => { out({ event: 'error', reason: String(e) }); process.exit(1); });
