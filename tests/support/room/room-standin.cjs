// A stand-in for the return-media room service, on loopback, for the room client's tests: one
// room's signalling with the service's own protocol package over a WebSocket, and, when media
// is allowed, a selective forwarding unit built on a pure-JS WebRTC stack (werift).
//
// Signalling: a join is accepted only with a token signed by the test key (HS256), for the room
// and identity the token grants; the single-connection path (/rtc/v1) answers 404 as a server
// without it would, so clients use one peer connection to publish and one to subscribe.
// Participants see each other join, publish and leave; tracks are published on request and
// subscribed and unsubscribed on request (automatic subscription is never done).
//
// Media (only with MEDIA_PREFIX): the publisher connection of each participant is answered,
// the RTP of each published track is forwarded to every participant subscribed to it over a
// subscriber connection this side offers, and picture-loss reports travel back to the
// publisher. ICE candidates are taken only when their address starts with MEDIA_PREFIX (the
// address of the test's own network namespace): this stand-in sends nothing anywhere else.
// Without it, offers are not answered and a client's peer connection never comes up.
//
// Usage: node room-standin.cjs MODULES_DIR API_KEY API_SECRET [MEDIA_PREFIX]
// Prints one JSON line per event on standard output:
//   {"event":"listening", "port"}
//   {"event":"join", "room", "identity", "protocol", "clientProtocol", "sdk"}
//   {"event":"refused", "status", "reason"}
//   {"event":"signal", "identity", "message"}   (each later signal request, by kind)
//   {"event":"published", "identity", "track", "kind", "source", "name"}
//   {"event":"unpublished", "identity", "track"}
//   {"event":"media", "identity", "track", "kind"}   (the first RTP packet of a track)
//   {"event":"subscribed" | "unsubscribed", "identity", "track"}
//   {"event":"pc", "identity", "target", "state"}
//   {"event":"closed", "identity"}
'use strict';
const http = require('http');
const crypto = require('crypto');
const zlib = require('zlib');
const path = require('path');

const [modules, apiKey, apiSecret, mediaPrefix] = process.argv.slice(2);
const proto = require(path.join(modules, 'node_modules', '@livekit', 'protocol'));
const { WebSocketServer } = require(path.join(modules, 'node_modules', 'ws'));
const werift = mediaPrefix ? require(path.join(modules, 'node_modules', 'werift')) : null;

const say = (object) => process.stdout.write(JSON.stringify(object) + '\n');
const randomID = (prefix) => prefix + crypto.randomBytes(6).toString('hex');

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

// What the client says of itself: the wrapped (maybe gzipped) join request of the
// single-connection path, else the query parameters of the classic one.
function clientInfoOf(url) {
  const wrapped = url.searchParams.get('join_request');
  if (wrapped) {
    const w = proto.WrappedJoinRequest.fromBinary(Buffer.from(wrapped, 'base64url'));
    const bytes = w.compression === 1 ? zlib.gunzipSync(Buffer.from(w.joinRequest)) : Buffer.from(w.joinRequest);
    const info = proto.JoinRequest.fromBinary(bytes).clientInfo || {};
    return { protocol: info.protocol || 0, clientProtocol: info.clientProtocol || 0,
             sdk: info.sdk === undefined ? '' : String(info.sdk) };
  }
  return { protocol: Number(url.searchParams.get('protocol') || 0),
           clientProtocol: Number(url.searchParams.get('client_protocol') || 0),
           sdk: url.searchParams.get('sdk') || '' };
}

function refuse(response, status, reason) {
  say({ event: 'refused', status, reason });
  response.writeHead(status, { 'Content-Type': 'text/plain' });
  response.end(reason);
}

// ---- the room ----

const participants = new Map(); // identity -> participant
let version = 0;

function participantInfo(p, state) {
  return new proto.ParticipantInfo({
    sid: p.sid, identity: p.identity, name: p.name, state, joinedAt: BigInt(p.joinedAt), version: ++version,
    tracks: [...p.tracks.values()].map((t) => t.info), isPublisher: p.tracks.size > 0,
    permission: new proto.ParticipantPermission({ canPublish: true, canSubscribe: true, canPublishData: true }),
  });
}

function send(p, message) {
  if (p.ws.readyState === 1) p.ws.send(new proto.SignalResponse({ message }).toBinary());
}

// Tells everyone else what `p` is now.
function broadcast(p, state = proto.ParticipantInfo_State.ACTIVE) {
  const update = new proto.ParticipantUpdate({ participants: [participantInfo(p, state)] });
  for (const other of participants.values()) if (other !== p) send(other, { case: 'update', value: update });
}

// ---- media ----

// Opus and VP8, with transport-wide congestion feedback so a publisher's bandwidth estimate
// (and with it the picture size its encoder allows itself) grows as on a real server.
const codecs = () => ({
  audio: [werift.useOPUS()],
  video: [werift.useVP8({ rtcpFeedback: [werift.useNACK(), werift.usePLI(), werift.useFIR(), werift.useTWCC()] })],
});
const headerExtensions = () => ({
  audio: [werift.useSdesMid()],
  video: [werift.useSdesMid(), werift.useTransportWideCC()],
});

const permitted = (candidate) => {
  const fields = String(candidate || '').replace(/^a=/, '').split(' ');
  return fields.length > 5 && fields[4].startsWith(mediaPrefix) && fields[2].toLowerCase() === 'udp';
};
// An SDP with only the candidates we may send to.
const filtered = (sdp) => sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:') || permitted(l)).join('\r\n');

function makePeer(p, target) {
  const pc = new werift.RTCPeerConnection({
    iceServers: [], iceUseIpv6: false, codecs: codecs(), headerExtensions: headerExtensions(),
  });
  pc.connectionStateChange.subscribe((state) => say({ event: 'pc', identity: p.identity, target, state }));
  pc.onicecandidate = ({ candidate }) => {
    if (!candidate || !permitted(candidate.candidate)) return;
    const init = { candidate: candidate.candidate, sdpMid: String(candidate.sdpMid ?? '0'), sdpMLineIndex: candidate.sdpMLineIndex ?? 0 };
    const signalTarget = target === 'publisher' ? proto.SignalTarget.PUBLISHER : proto.SignalTarget.SUBSCRIBER;
    send(p, { case: 'trickle', value: new proto.TrickleRequest({ candidateInit: JSON.stringify(init), target: signalTarget }) });
  };
  return pc;
}

async function answerPublisher(p, offer) {
  if (!p.pub) {
    p.pub = makePeer(p, 'publisher');
    p.pub.ontrack = ({ track, transceiver }) => receiving(p, track, transceiver);
  }
  await p.pub.setRemoteDescription({ type: 'offer', sdp: filtered(offer.sdp) });
  const answer = await p.pub.createAnswer();
  await p.pub.setLocalDescription(answer);
  send(p, { case: 'answer', value: new proto.SessionDescription({ type: 'answer', sdp: p.pub.localDescription.sdp, id: offer.id }) });
  // A track whose section no longer sends has been unpublished.
  for (const t of [...p.tracks.values()]) {
    if (!t.transceiver) continue;
    const direction = t.transceiver.currentDirection;
    if (direction === 'inactive' || direction === 'sendonly' || t.transceiver.stopped) unpublish(p, t);
  }
}

// The RTP of one published track, forwarded to its subscribers.
function receiving(p, track, transceiver) {
  const cid = transceiver.receiver.remoteTrackId;
  const waiting = [...p.tracks.values()].filter((x) => !x.transceiver);
  // The section's track id is the cid the track was announced with; else the first of its kind.
  const t = waiting.find((x) => x.cid === cid) || waiting.find((x) => x.kind === track.kind);
  if (!t) return;
  t.transceiver = transceiver;
  track.onReceiveRtp.subscribe((rtp) => {
    if (!t.ssrc) {
      t.ssrc = rtp.header.ssrc;
      say({ event: 'media', identity: p.identity, track: t.info.sid, kind: t.kind });
      if (t.kind === 'video' && t.forwards.size) keyframe(t);
    }
    const bytes = rtp.serialize();
    for (const f of t.forwards.values()) {
      const copy = werift.RtpPacket.deSerialize(bytes);
      copy.header.extensions = [];
      f.track.writeRtp(copy);
    }
  });
}

function keyframe(t) {
  if (t.transceiver && t.ssrc) t.transceiver.receiver.sendRtcpPLI(t.ssrc).catch(() => {});
}

// Offers the subscriber connection anew; one offer at a time, the latest state wins.
async function negotiateSubscriber(p) {
  if (p.offering) {
    p.offerAgain = true;
    return;
  }
  p.offering = true;
  p.offerAgain = false;
  const offer = await p.sub.createOffer();
  await p.sub.setLocalDescription(offer);
  send(p, { case: 'offer', value: new proto.SessionDescription({ type: 'offer', sdp: p.sub.localDescription.sdp, id: ++p.offerID }) });
}

async function subscriberAnswered(p, answer) {
  if (!p.sub || !p.offering) return;
  await p.sub.setRemoteDescription({ type: 'answer', sdp: filtered(answer.sdp) });
  p.offering = false;
  for (const t of p.waitingForKeyframe) keyframe(t);
  p.waitingForKeyframe.clear();
  if (p.offerAgain) await negotiateSubscriber(p);
}

function subscribe(p, t) {
  if (t.forwards.has(p.identity)) return;
  if (!p.sub) {
    p.sub = makePeer(p, 'subscriber');
    p.offerID = 0;
    p.waitingForKeyframe = new Set();
  }
  const track = new werift.MediaStreamTrack({ kind: t.kind });
  const stream = new werift.MediaStream({ id: t.owner.sid + '|' + t.info.sid });
  const transceiver = p.sub.addTransceiver(track, { direction: 'sendonly', streams: [stream] });
  transceiver.sender.trackId = t.info.sid;
  transceiver.sender.onPictureLossIndication.subscribe(() => keyframe(t));
  t.forwards.set(p.identity, { track, transceiver });
  if (t.kind === 'video') p.waitingForKeyframe.add(t);
  say({ event: 'subscribed', identity: p.identity, track: t.info.sid });
  negotiateSubscriber(p).catch((e) => say({ event: 'error', text: String(e) }));
}

function unsubscribe(p, t) {
  const f = t.forwards.get(p.identity);
  if (!f) return;
  t.forwards.delete(p.identity);
  say({ event: 'unsubscribed', identity: p.identity, track: t.info.sid });
  if (!p.sub) return;
  try {
    p.sub.removeTrack(f.transceiver.sender);
  } catch {}
  negotiateSubscriber(p).catch((e) => say({ event: 'error', text: String(e) }));
}

function unpublish(p, t) {
  if (!p.tracks.delete(t.info.sid)) return;
  for (const identity of [...t.forwards.keys()]) {
    const subscriber = participants.get(identity);
    if (subscriber) unsubscribe(subscriber, t);
  }
  say({ event: 'unpublished', identity: p.identity, track: t.info.sid });
  const gone = new proto.TrackUnpublishedResponse({ trackSid: t.info.sid });
  send(p, { case: 'trackUnpublished', value: gone });
  broadcast(p);
}

function findTrack(sid) {
  for (const p of participants.values()) if (p.tracks.has(sid)) return p.tracks.get(sid);
  return null;
}

// ---- signalling ----

function signalled(p, request) {
  const kind = request.message.case;
  const value = request.message.value;
  switch (kind) {
  case 'ping':
  case 'pingReq': {
    const ts = kind === 'ping' ? value : value.timestamp;
    send(p, { case: 'pongResp', value: new proto.Pong({ lastPingTimestamp: ts, timestamp: BigInt(Date.now()) }) });
    return;
  }
  case 'offer':
    if (werift) p.publisherAnswers = p.publisherAnswers.then(() => answerPublisher(p, value))
      .catch((e) => say({ event: 'error', text: String(e) }));
    break;
  case 'answer':
    if (werift) subscriberAnswered(p, value).catch((e) => say({ event: 'error', text: String(e) }));
    break;
  case 'trickle': {
    const pc = value.target === proto.SignalTarget.SUBSCRIBER ? p.sub : p.pub;
    let init = null;
    try {
      init = JSON.parse(value.candidateInit);
    } catch {}
    if (werift && pc && init && permitted(init.candidate)) {
      const run = () => pc.addIceCandidate(init).catch((e) => say({ event: 'error', text: String(e) }));
      // Candidates may come before the offer they belong to has been applied.
      if (pc === p.pub) p.publisherAnswers = p.publisherAnswers.then(run);
      else run();
    }
    break;
  }
  case 'addTrack': {
    const type = value.type === proto.TrackType.VIDEO ? 'video' : 'audio';
    const info = new proto.TrackInfo({
      sid: randomID('TR_'), type: value.type, name: value.name, source: value.source, width: value.width,
      height: value.height, muted: value.muted, disableDtx: value.disableDtx, stereo: value.stereo,
      mimeType: type === 'video' ? 'video/VP8' : 'audio/opus', stream: value.stream,
    });
    p.tracks.set(info.sid, { info, cid: value.cid, kind: type, owner: p, forwards: new Map(), transceiver: null, ssrc: 0 });
    send(p, { case: 'trackPublished', value: new proto.TrackPublishedResponse({ cid: value.cid, track: info }) });
    say({ event: 'published', identity: p.identity, track: info.sid, kind: type, source: value.source, name: value.name });
    broadcast(p);
    break;
  }
  case 'subscription': {
    const sids = new Set(value.trackSids);
    for (const pt of value.participantTracks || []) for (const sid of pt.trackSids) sids.add(sid);
    for (const sid of sids) {
      const t = findTrack(sid);
      if (!t || t.owner === p) continue;
      if (value.subscribe) {
        if (werift) subscribe(p, t);
        else say({ event: 'subscribed', identity: p.identity, track: sid });
      } else if (werift) {
        unsubscribe(p, t);
      } else {
        say({ event: 'unsubscribed', identity: p.identity, track: sid });
      }
    }
    break;
  }
  case 'leave':
    leave(p);
    break;
  default:
    break;
  }
  say({ event: 'signal', identity: p.identity, message: kind || 'unknown' });
}

function leave(p) {
  if (participants.get(p.identity) !== p) return;
  participants.delete(p.identity);
  for (const t of [...p.tracks.values()]) {
    for (const identity of [...t.forwards.keys()]) {
      const subscriber = participants.get(identity);
      if (subscriber) unsubscribe(subscriber, t);
    }
  }
  for (const other of participants.values()) {
    for (const t of other.tracks.values()) t.forwards.delete(p.identity);
  }
  broadcast(p, proto.ParticipantInfo_State.DISCONNECTED);
  for (const pc of [p.pub, p.sub]) if (pc) pc.close().catch(() => {});
  say({ event: 'closed', identity: p.identity });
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
  if (url.pathname.startsWith('/rtc/v1')) {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  const claims = verify(tokenOf(request, url));
  if (!url.pathname.startsWith('/rtc') || !claims) {
    say({ event: 'refused', status: 401, reason: 'invalid token' });
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  let info;
  try {
    info = clientInfoOf(url);
  } catch (e) {
    say({ event: 'refused', status: 400, reason: 'unreadable join request' });
    socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  sockets.handleUpgrade(request, socket, head, (ws) => {
    const identity = claims.sub;
    const earlier = participants.get(identity);
    if (earlier) {
      leave(earlier);
      earlier.ws.close();
    }
    const p = {
      sid: randomID('PA_'), identity, name: claims.name || identity, ws, joinedAt: Math.floor(Date.now() / 1000),
      tracks: new Map(), pub: null, sub: null, offering: false, offerAgain: false, publisherAnswers: Promise.resolve(),
    };
    say({ event: 'join', room: claims.video.room, identity, ...info });
    const others = [...participants.values()].map((o) => participantInfo(o, proto.ParticipantInfo_State.ACTIVE));
    participants.set(identity, p);
    send(p, {
      case: 'join',
      value: new proto.JoinResponse({
        room: new proto.Room({ sid: 'RM_standin', name: claims.video.room, emptyTimeout: 300 }),
        participant: participantInfo(p, proto.ParticipantInfo_State.JOINED),
        otherParticipants: others,
        serverVersion: '1.9.0',
        subscriberPrimary: false,
        pingTimeout: 15,
        pingInterval: 5,
        serverInfo: new proto.ServerInfo({ edition: proto.ServerInfo_Edition.Standard, version: '1.9.0', protocol: 16 }),
      }),
    });
    broadcast(p);
    ws.on('message', (data) => {
      let request;
      try {
        request = proto.SignalRequest.fromBinary(new Uint8Array(data));
      } catch {
        return;
      }
      signalled(p, request);
    });
    ws.on('close', () => leave(p));
  });
});

server.listen(0, '127.0.0.1', () => say({ event: 'listening', port: server.address().port }));
process.on('SIGTERM', () => process.exit(0));
