// A peer for the interoperability tests: the official JavaScript client on one channel of the
// messaging stand-in. It writes one JSON line per event to standard output and answers the
// test's messages:
//   "ours:hello"   -> publishes "js:reply" with {echo: <the data received>, ...}
//   "ours:members" -> prints {"event": "members", "tag": <data.tag>, ...} from presence.get()
//   "ours:bye"     -> leaves presence, closes the client and exits 0
// Arguments: <module folder> <port> <json|msgpack> <channel> <client id> <key>
'use strict';
const path = require('path');
const [moduleDir, port, format, channelName, clientId, key] = process.argv.slice(2);
const Ably = require(path.join(moduleDir, 'node_modules', 'ably'));

const out = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const member = (p) => ({ action: p.action, clientId: p.clientId, connectionId: p.connectionId, data: p.data });

// Nothing may keep the peer alive after the test is gone.
setTimeout(() => { out({ event: 'timeout' }); process.exit(3); }, 60000).unref();

const client = new Ably.Realtime({
  key, clientId, endpoint: '127.0.0.1', port: Number(port), tls: false,
  useBinaryProtocol: format === 'msgpack', logLevel: 0,
});
client.connection.on('failed', (change) => { out({ event: 'failed', reason: String(change.reason) }); process.exit(2); });

async function main() {
  const channel = client.channels.get(channelName);
  await channel.presence.subscribe((p) => out({ event: 'presence', ...member(p) }));
  await channel.subscribe(async (msg) => {
    out({ event: 'message', name: msg.name, clientId: msg.clientId, connectionId: msg.connectionId, data: msg.data });
    if (msg.name === 'ours:hello') {
      await channel.publish('js:reply', { echo: msg.data, n: 42, f: 0.25, z: null, nested: { a: [1, 2, { b: 'c' }] } });
    } else if (msg.name === 'ours:members') {
      const tag = msg.data && msg.data.tag;
      out({ event: 'members', tag, members: (await channel.presence.get()).map(member) });
    } else if (msg.name === 'ours:bye') {
      await channel.presence.leave();
      client.close();
      client.connection.once('closed', () => process.exit(0));
    }
  });
  await channel.presence.enter({ role: 'js', n: 7, nested: { x: [true, null], s: 'é' } });
  out({ event: 'ready', connectionId: client.connection.id });
}
main().catch((e) => { out({ event: 'error', reason: String(e) }); process.exit(1); });
