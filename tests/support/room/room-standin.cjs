// A stand-in for the return-media room service's signalling, on loopback, for the room
// client's tests: it accepts a join only with a token signed by the test key (HS256), for
// the room and identity the token grants, and answers with the join response of the
// service's own protocol package, then answers pings. It carries no media: it answers no
// offer, so a client's peer connection never comes up (the client core then retries the
// join until it gives up).
//
// Usage: node room-standin.cjs MODULES_DIR API_KEY API_SECRET
// Prints "port N" once listening, then one JSON line per event on standard output:
//   {"event":"join", "room", "identity", "protocol", "clientProtocol", "sdk"}
//   {"event":"refused", "status", "reason"}
//   {"event":"signal", "identity", "message"}   (each later signal request, by kind)
//   {"event":"closed", "identity"}
'use strict';
const http = require('http');
const crypto = require('crypto');
const zlib = require('zlib');
const path = require('path');

const [modules, apiKey, apiSecret] = process.argv.slice(2);
const proto = require(path.join(modules, 'node_modules', '@livekit', 'protocol'));
const { WebSocketServer } = require(path.join(modules, 'node_modules', 'ws'));

const say = (object) => process.stdout.write(JSON.stringify(object) + '\n');

// The claims of an HS256 token signed with our secret and issued for our key; null otherwise.
function verify(token) {
  const parts = (token || '').split('.');
  if (parts.length !== 3) return null;
  const mac = crypto.createHmac('sha256', apiSecret).update(parts[0] + '.' + parts[1]).digest('base64url');
  const given = Buffer.from(parts[2]);
  if (given.length !== mac.length || !crypto.timingSafeEqual(Buffer.from(mac), given)) return null;
  let claims;
  try {
    claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString());
  } catch {
    return null;
  }
  const now = Date.now() / 1000;
  if (claims.iss !== apiKey || !(claims.exp > now) || (claims.nbf && claims.nbf > now + 5)) return null;
  if (!claims.video || !claims.video.roomJoin || !claims.video.room || !claims.sub) return null;
  return claims;
}

function tokenOf(request, url) {
  const header = request.headers['authorization'] || '';
  if (header.startsWith('Bearer ')) return header.slice(7);
  return url.searchParams.get('access_token');
}

// The join request the client sent, read from its wrapped (and maybe gzipped) form.
function joinRequestOf(url) {
  const wrapped = url.searchParams.get('join_request');
  if (!wrapped) return null;
  const w = proto.WrappedJoinRequest.fromBinary(Buffer.from(wrapped, 'base64url'));
  const bytes = w.compression === 1 ? zlib.gunzipSync(Buffer.from(w.joinRequest)) : Buffer.from(w.joinRequest);
  return proto.JoinRequest.fromBinary(bytes);
}

function refuse(response, status, reason) {
  say({ event: 'refused', status, reason });
  response.writeHead(status, { 'Content-Type': 'text/plain' });
  response.end(reason);
}

const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://localhost');
  if (!url.pathname.startsWith('/rtc')) return refuse(response, 404, 'not found');
  const claims = verify(tokenOf(request, url));
  if (!claims) return refuse(response, 401, 'invalid token');
  response.writeHead(200);
  response.end('success');
});

const sockets = new WebSocketServer({ noServer: true });
server.on('upgrade', (request, socket, head) => {
  const url = new URL(request.url, 'http://localhost');
  const claims = verify(tokenOf(request, url));
  if (!url.pathname.startsWith('/rtc') || !claims) {
    say({ event: 'refused', status: 401, reason: 'invalid token' });
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  let join = null;
  try {
    join = joinRequestOf(url);
  } catch (e) {
    say({ event: 'refused', status: 400, reason: 'unreadable join request' });
    socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  sockets.handleUpgrade(request, socket, head, (ws) => {
    const identity = claims.sub;
    const info = (join && join.clientInfo) || {};
    say({ event: 'join', room: claims.video.room, identity, protocol: info.protocol || 0,
          clientProtocol: info.clientProtocol || 0, sdk: info.sdk === undefined ? '' : String(info.sdk) });
    const joined = new proto.SignalResponse({
      message: {
        case: 'join',
        value: new proto.JoinResponse({
          room: new proto.Room({ sid: 'RM_standin', name: claims.video.room, emptyTimeout: 300 }),
          participant: new proto.ParticipantInfo({
            sid: 'PA_' + crypto.randomBytes(6).toString('hex'), identity, name: claims.name || identity,
            state: proto.ParticipantInfo_State.JOINED,
            permission: new proto.ParticipantPermission({ canPublish: true, canSubscribe: true, canPublishData: true }),
          }),
          serverVersion: '1.9.0',
          subscriberPrimary: false,
          pingTimeout: 15,
          pingInterval: 5,
          serverInfo: new proto.ServerInfo({ edition: proto.ServerInfo_Edition.Standard, version: '1.9.0', protocol: 16 }),
        }),
      },
    });
    ws.send(joined.toBinary());
    ws.on('message', (data) => {
      let request;
      try {
        request = proto.SignalRequest.fromBinary(new Uint8Array(data));
      } catch {
        return;
      }
      const kind = request.message.case;
      if (kind === 'ping' || kind === 'pingReq') {
        const ts = kind === 'ping' ? request.message.value : request.message.value.timestamp;
        const pong = new proto.SignalResponse({
          message: { case: 'pongResp', value: new proto.Pong({ lastPingTimestamp: ts, timestamp: BigInt(Date.now()) }) },
        });
        ws.send(pong.toBinary());
        return;
      }
      say({ event: 'signal', identity, message: kind || 'unknown' });
    });
    ws.on('close', () => say({ event: 'closed', identity }));
  });
});

server.listen(0, '127.0.0.1', () => say({ event: 'listening', port: server.address().port }));
process.on('SIGTERM', () => process.exit(0));
