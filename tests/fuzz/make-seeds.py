#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/<folder>/corpus/<Target>/).

Frames of the realtime protocol are written from the protocol, in both wire formats; video and
transport streams come from ffmpeg. The transport streams of our own muxer come from
fuzz_MPEGTSMuxerSeeds (built in the fuzz preset), run separately:
  build/fuzz/tests/fuzz/fuzz_seeds_MPEGTSMuxer tests/fuzz/media/mpegts/corpus/MPEGTSDemuxer
Run from anywhere; needs ffmpeg with libx264 and libx265.
"""
import json
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def corpus(folder, target):
    path = os.path.join(HERE, folder, "corpus", target)
    os.makedirs(path, exist_ok=True)
    return path


def write(path, name, data):
    with open(os.path.join(path, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# --- MessagePack, enough for protocol frames ---------------------------------------------

def msgpack(v):
    if v is None:
        return b"\xc0"
    if v is True:
        return b"\xc3"
    if v is False:
        return b"\xc2"
    if isinstance(v, int):
        if 0 <= v < 128:
            return bytes([v])
        if -32 <= v < 0:
            return struct.pack("b", v)
        if 0 <= v < 2**32:
            return b"\xce" + struct.pack(">I", v)
        if 0 <= v < 2**64:
            return b"\xcf" + struct.pack(">Q", v)
        return b"\xd3" + struct.pack(">q", v)
    if isinstance(v, float):
        return b"\xcb" + struct.pack(">d", v)
    if isinstance(v, str):
        b = v.encode()
        if len(b) < 32:
            return bytes([0xA0 | len(b)]) + b
        return b"\xd9" + bytes([len(b)]) + b if len(b) < 256 else b"\xda" + struct.pack(">H", len(b)) + b
    if isinstance(v, bytes):
        return b"\xc4" + bytes([len(v)]) + v
    if isinstance(v, list):
        return (bytes([0x90 | len(v)]) if len(v) < 16 else b"\xdc" + struct.pack(">H", len(v))) + b"".join(msgpack(x) for x in v)
    if isinstance(v, dict):
        out = bytes([0x80 | len(v)]) if len(v) < 16 else b"\xde" + struct.pack(">H", len(v))
        return out + b"".join(msgpack(k) + msgpack(x) for k, x in v.items())
    raise TypeError(v)


def wire_codec():
    path = corpus("platform/ably", "WireCodec")
    error = {"code": 40142, "statusCode": 401, "message": "Token expired"}
    details = {"connectionKey": "abc!def-1", "clientId": "kivo-camera-studio-1765670000", "maxIdleInterval": 15000,
               "connectionStateTtl": 120000, "maxMessageSize": 65536, "serverId": "frontdoor.1"}
    member = {"action": 1, "clientId": "viewer-7", "connectionId": "c2", "id": "c2:0:0", "timestamp": 1765670000123}
    frames = {
        "heartbeat": {"action": 0},
        "ack": {"action": 1, "msgSerial": 3, "count": 2},
        "nack": {"action": 2, "msgSerial": 5, "count": 1, "error": error},
        "connected": {"action": 4, "connectionId": "c1", "connectionDetails": details},
        "disconnected": {"action": 6, "error": {"code": 80003, "statusCode": 0, "message": "Connection lost"}},
        "closed": {"action": 8},
        "error": {"action": 9, "error": error},
        "attached": {"action": 11, "channel": "kivo:camera:studio", "flags": 1, "channelSerial": "s1:0"},
        "detached": {"action": 13, "channel": "kivo:camera:studio", "error": error},
        "presence": {"action": 14, "channel": "kivo:studio:studio", "id": "c2:1", "connectionId": "c2",
                     "timestamp": 1765670000456,
                     "presence": [dict(member, action=2, data="{\"role\":\"viewer\"}", encoding="json"),
                                  dict(member, action=3)]},
        "message": {"action": 15, "channel": "velmora:session:123456", "id": "c3:4", "connectionId": "c3",
                    "timestamp": 1765670000789,
                    "messages": [{"name": "command", "data": "{\"type\":\"switchCamera\",\"camera\":1}",
                                  "encoding": "json"},
                                 {"name": "text", "data": "hello"},
                                 {"name": "b64", "data": "aGVsbG8gd29ybGQ=", "encoding": "utf-8/base64"},
                                 {"name": "nested", "data": "eyJhIjpbMSwyLDNdfQ==", "encoding": "json/utf-8/base64"},
                                 {"name": "number", "data": 1.5, "clientId": "kivo-camera-x"}]},
        "sync": {"action": 16, "channel": "kivo:studio:studio", "channelSerial": "sync1:",
                 "presence": [dict(member, action=1), dict(member, action=4, clientId="viewer-8", data=[1, None, True])]},
        "auth": {"action": 17},
    }
    for name, frame in frames.items():
        write(path, "json-" + name, b"\x00" + json.dumps(frame, separators=(",", ":")).encode())
        write(path, "msgpack-" + name, b"\x01" + msgpack(frame))
    # MessagePack carries binary data as it is.
    binary = {"action": 15, "channel": "kivo:camera:studio", "messages": [{"name": "bin", "data": b"\x00\x01\xfe\xff"}]}
    write(path, "msgpack-binary", b"\x01" + msgpack(binary))


# --- media from ffmpeg --------------------------------------------------------------------

def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def video_streams(target, source, h264, hevc_params):
    """One H.264 and two HEVC streams (8- and 10-bit) of `source`, each behind its codec byte."""
    path = corpus("media/codec", target)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "a.h264")
        ffmpeg(*source, "-c:v", "libx264", *h264, "-f", "h264", out)
        write(path, "h264", b"\x00" + open(out, "rb").read())
        for name, extra in (("hevc", []), ("hevc-main10", ["-pix_fmt", "yuv420p10le"])):
            out = os.path.join(tmp, name + ".hevc")
            ffmpeg(*source, *extra, "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", hevc_params,
                   "-f", "hevc", out)
            write(path, name, b"\x01" + open(out, "rb").read())


def video_decoder():
    # Six 64x48 pictures a stream, under the parser target's 4096 bytes: the parser reads the
    # units' kinds and parameter sets, never a slice's or an SEI's bytes, so pictures of few
    # bytes serve it as well as larger ones. x265's information SEI (2.3 KB at every key frame)
    # gives way to two small ones, a prefix (light levels) and a suffix (picture hashes).
    video_streams("VideoAccessUnitParser",
                  ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "6", "-g", "3", "-bf", "0",
                   "-crf", "45"],
                  ["-preset", "ultrafast", "-x264-params", "aud=1"],
                  "aud=1:pools=1:frame-threads=1:log-level=error:info=0:hash=2:max-cll=1000,400")


def video_samples():
    # Four 64x48 pictures a stream, without the encoders' SEI, each under the decoder target's
    # 1024 bytes.
    video_streams("VideoSampleDecoder",
                  ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "4", "-g", "2", "-bf", "0",
                   "-crf", "45"],
                  ["-preset", "medium", "-x264-params", "aud=1", "-bsf:v", "filter_units=remove_types=6"],
                  "aud=1:pools=1:frame-threads=1:log-level=error:info=0:hash=2:max-cll=1000,400")


def transport_streams():
    path = corpus("media/mpegts", "MPEGTSDemuxer")
    with tempfile.TemporaryDirectory() as tmp:
        video = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000", "-t", "0.4", "-g", "3", "-bf", "0"]
        for name, codecs in (("ffmpeg_h264_aac", ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "32k"]),
                             ("ffmpeg_hevc_opus", ["-c:v", "libx265", "-preset", "ultrafast",
                                                   "-x265-params", "pools=1:frame-threads=1:log-level=error",
                                                   "-c:a", "libopus", "-b:a", "24k"])):
            ts = os.path.join(tmp, name + ".ts")
            ffmpeg(*video, *codecs, "-f", "mpegts", ts)
            # The first byte picks the chunk size the target feeds: 187 bytes, so every packet is split.
            write(path, name + ".ts", bytes([62]) + open(ts, "rb").read())


# --- text inputs --------------------------------------------------------------------------

def texts():
    srt = corpus("media/srt", "SRTSender")
    for i, url in enumerate(["srt://media.example.com:8890?streamid=publish:studio/host/cam&latency=200000",
                             "srt://[::1]:9000?streamid=read:kivo-camera/studio/live",
                             "srt://user@10.0.0.2:1935/path?mode=caller&streamid=%70ublish%3Aa#frag",
                             "srt://host:65535?streamid", "media.example.com\0\x22\0publish:studio/host/"]):
        write(srt, "url%d" % i, url)
    player = corpus("media", "SRTPlayer")
    for i, p in enumerate(["studio/host/cam", "kivo-camera/studio/host/live", " /studio/host/ \n", "live"]):
        write(player, "path%d" % i, p)
    config = corpus("endpoints", "AblyConfiguration")
    for i, t in enumerate(["Studio Camera\0Front\0Mixing Desk PC", "velmora:session:123456", " 042917\t",
                           "Größe – Kamera\0\0Büro", "---a..b~~c___\0-\0"]):
        write(config, "names%d" % i, t)
    defaults = corpus("base", "UserDefaults")
    write(defaults, "settings", json.dumps({"velmora_channel_name": "studio", "velmora.ingestHost": "media.example.com",
                                            "velmora.verboseLogs": True, "ABLY_PROD_API_KEY": "YOUR_ABLY_PROD_KEY_HERE",
                                            "velmora.selectedCamera": 2, "velmora.bitrateScale": 0.75,
                                            "velmora.recent": ["a", "b"], "velmora.window": {"x": 10, "y": -4}},
                                           indent=2))
    write(defaults, "empty", "{}")


# --- D-Bus values, in the portal target's input form -------------------------------------

def dbus(sig, v):
    t = sig[0]
    if t == "y":
        return bytes([v])
    if t == "b":
        return bytes([1 if v else 0])
    if t in "nq":
        return struct.pack("<H", v & 0xFFFF)
    if t in "iu":
        return struct.pack("<I", v & 0xFFFFFFFF)
    if t in "xt":
        return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)
    if t == "d":
        return struct.pack("<d", v)
    if t in "sog":
        b = v.encode()
        return bytes([len(b)]) + b
    if t == "v":
        inner, value = v
        return bytes([len(inner)]) + inner.encode() + dbus(inner, value)
    if t == "a" and sig[1] == "{":
        key, value = sig[2], sig[3:-1]
        return bytes([len(v)]) + b"".join(dbus(key, k) + dbus(value, x) for k, x in v.items())
    if t == "a":
        return bytes([len(v)]) + b"".join(dbus(sig[1:], x) for x in v)
    if t == "(":
        members, out, i = sig[1:-1], b"", 0
        for x in v:
            end = element_end(members, i)
            out += dbus(members[i:end], x)
            i = end
        return out
    raise ValueError(sig)


def element_end(sig, i):
    if sig[i] == "a":
        return element_end(sig, i + 1)
    if sig[i] in "({":
        depth, j = 0, i
        while True:
            depth += sig[j] in "({"
            depth -= sig[j] in ")}"
            j += 1
            if depth == 0:
                return j
    return i + 1


def portal():
    path = corpus("platform/portal", "DesktopPortalConnection")
    responses = {
        "screencast-start": (0, {"streams": ("a(ua{sv})", [(57, {"position": ("(ii)", (0, 0)),
                                                                  "size": ("(ii)", (1920, 1080)),
                                                                  "source_type": ("u", 1), "id": ("s", "0")})]),
                                 "restore_token": ("s", "d3b07384-d9a0-4c9f-8f0e-2f6b1e7c1a11"),
                                 "persist_mode": ("u", 2)}),
        "create-session": (0, {"session_handle": ("o", "/org/freedesktop/portal/desktop/session/1_2/velmora2")}),
        "cancelled": (1, {}),
        "mixed": (0, {"flag": ("b", True), "byte": ("y", 7), "small": ("n", -2), "big": ("t", 2**63),
                      "ratio": ("d", 0.5), "sig": ("g", "a{sv}"), "nested": ("v", ("v", ("x", -9))),
                      "map": ("a{us}", {1: "one", 2: "two"}), "list": ("as", ["a", "b"])}),
    }
    for name, (code, results) in responses.items():
        write(path, name, bytes([6]) + b"ua{sv}" + dbus("u", code) + dbus("a{sv}", results))


# --- what peers and local clients send ----------------------------------------------------

def compact(value):
    return json.dumps(value, separators=(",", ":"))


def steps(*items):
    """Steps of the controller targets: an opcode byte, a 16-bit length, the JSON data."""
    out = b""
    for op, data in items:
        body = b"" if data is None else compact(data).encode()
        out += bytes([op]) + struct.pack(">H", len(body)) + body
    return out


NOW_MS = 1800000000000  # the wall time the controller targets run at


def control_messages():
    values = corpus("control", "MessageValues")
    for name, data in {
        "zoom": {"type": "camera:setZoom", "value": 2.5},
        "iso-auto": {"type": "camera:setISO", "value": " Auto "},
        "iso-text": {"type": "camera:setISO", "value": "+400.5"},
        "shutter": {"type": "camera:setShutter", "value": "-125"},
        "white-balance": {"type": "camera:setWhiteBalance", "value": 5600},
        "ts": {"message": "hi", "ts": 1700000000123.5},
        "edges": {"value": 1e300, "big": 18446744073709551615, "neg": -9.3e18, "text": "\u2028 x \u202e"},
        "path": "studio/host cam/ü?#",
    }.items():
        write(values, name, compact(data))

    lease = corpus("control", "ControlLease")
    request = {"type": "controller:controlRequest", "requestID": "11111111-1111-4111-8111-111111111111",
               "name": "Mixing Desk", "ts": NOW_MS}
    beat = {"requestID": request["requestID"], "ts": NOW_MS}
    command = {"type": "camera:startStream", "requestID": request["requestID"], "ts": NOW_MS}
    write(lease, "grant-and-command", steps((0x08, request), (0x05, None), (0x09, beat), (0x0B, command),
                                            (0x0A, beat)))
    write(lease, "deny-and-expire", steps((0x08, request), (0x06, None), (0x18, dict(request, name=" <b>x</b> \n")),
                                          (0x47, None), (0x07, None)))
    write(lease, "other-connection", steps((0x08, request), (0x05, None), (0x29, beat), (0x2B, command),
                                           (0x04, None), (0x08, dict(request, ts=1e300))))

    commands = corpus("control", "CameraCommandExecutor")
    for i, (flags, kind, data) in enumerate([
            (0, "camera:setZoom", {"value": 2.5}), (0, "camera:setExposureBias", {"value": -0.5}),
            (0, "camera:setISO", {"value": "auto"}), (2, "camera:setFrameRate", {"value": "60"}),
            (0, "camera:setShutter", {"value": 250}), (4, "camera:setWhiteBalance", {"value": "off"}),
            (8, "camera:setFlash", {"value": "on"}), (0, "camera:setHDR", {"value": "hlg"}),
            (0, "camera:setAudioMuted", {"value": "muted"}), (8, "camera:startRecording", {}),
            (1, "camera:stopRecording", {}), (48, "camera:capture", {}), (4, "camera:setPosition", {"value": "front"}),
            (0, "camera:setCameraDevice", {"value": "cam-2"}), (8, "camera:setOutputType", {"value": "photo"}),
            (0, "camera:requestStatus", {})]):
        write(commands, "command%02d" % i, bytes([flags]) + kind.encode() + b"\0" + compact(data).encode())


def lan_records():
    path = corpus("avfeed", "LANFeed")

    def txt(pairs):
        out = b""
        for item in pairs:
            b = item.encode()
            out += bytes([len(b)]) + b
        return out

    good = ["session= s1 ", "device=Cam A", "stream=live/abc", "host=192.168.1.20", "port=9000", "w=1920", "h=1080",
            "fps=30", "codec=h264", "audio=1", "plat=macos", "app=camera"]
    write(path, "good", txt(good))
    write(path, "named", txt(good + ["name=Studio \u202eCam", "hdr=true", "appver=2.4.1"]))
    write(path, "bad-size", txt([p if not p.startswith("w=") else "w=99999999999999999999" for p in good]))
    write(path, "flags", txt(good[:9] + ["audio", "plat=iOS", "app=Router", "name"]))


def recording_files():
    journal = corpus("VelmoraRecording", "FragmentUploader")
    entries = [{"name": "video_init.mp4", "isInit": True, "confirmed": True, "attempts": 0, "firstSeen": 1765000000.5,
                "byteSize": 812},
               {"name": "video_00000_2000.m4s", "index": 0, "isInit": False, "confirmed": False, "attempts": 3,
                "firstSeen": 1765000002.25, "byteSize": 191234},
               {"name": "_ended", "index": None, "isInit": False, "confirmed": True, "attempts": 1,
                "firstSeen": 1765000010.0, "byteSize": 0}]
    write(journal, "journal", compact(entries))
    write(journal, "journal-traversal", compact([dict(entries[1], name="../../private.txt", localPath="/etc/passwd")]))
    write(journal, "recovery", compact({"slug": "studio-42", "participantId": "Cam_A-1765000000000",
                                        "apiBase": "https://studio.example.com/api", "staging": "cmaf-staging"}))
    write(journal, "recovery-program", compact({"slug": "s", "participantId": "p", "apiBase": "http://127.0.0.1:9"}))

    studio = corpus("VelmoraRecording", "RecordingsStore")
    write(studio, "list", compact({"fragments": [
        {"participantId": "Cam_A-1765000000000", "name": "video_init.mp4"},
        {"participantId": "Cam_A-1765000000000", "name": "video_00000_2000.m4s"},
        {"participantId": "Cam_A-1765000000000", "name": "video_00001_1500.m4s"},
        {"participantId": "Cam_A-1765000000000", "name": "audio_00000_2000.m4s"},
        {"participantId": "Cam_A-1765000000000", "name": "_ended"},
        {"participantId": "creator-2", "name": "video_00000_2000.m4s"}]}))
    write(studio, "huge", compact({"fragments": [
        {"participantId": "Cam_A-9999999999999999", "name": "video_00000_99999999999999999999.m4s"}]}))

    put = corpus("VelmoraRecording", "HTTPFilePut")
    for name, answer in {"ok": "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                         "created-body": "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
                         "continue": "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
                         "close": "HTTP/1.0 503 Service Unavailable\r\nConnection: close\r\n\r\nbusy",
                         "chunked": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                         "not-http": "SSH-2.0-OpenSSH_9.2\r\n\r\n"}.items():
        write(put, name, answer)


def web_replies():
    path = corpus("sessions", "CameraShareClient")
    base = "https://web.example.com"
    write(path, "grant", compact({"ok": True, "deviceToken": "dt-secret", "tenant": "acme",
                                  "capabilities": {"srt": True, "record": True},
                                  "transport": {"srtUrl": "srt://live:8890?streamid=publish:kivo-camera/acme/cam-a/live",
                                                "streamId": "kivo-camera/acme/cam-a/live"},
                                  "mode": "open-share", "role": "source", "code": "123456",
                                  "shareURL": base + "/iphone/123456"}))
    write(path, "resolution", compact({"ok": True, "mode": "open-share", "role": "viewer", "code": "123456",
                                       "streamPath": "kivo-camera/acme/cam-a/live", "chatRoom": "velmora:session:123456"}))
    write(path, "ended", compact({"ok": True, "state": "ended", "code": "123456"}))
    write(path, "error", compact({"error": "code_expired"}))
    write(path, "paths", compact({"pageCount": 1, "itemCount": 2, "items": [
        {"name": "kivo-camera/acme/cam-a/live", "ready": True, "tracks": ["H264", "Opus"], "extra": 1},
        {"name": "b", "ready": False, "tracks": []}]}))


def local_protocols():
    helper = corpus("audio-helper/service", "AudioHelperService")

    def body(*parts):
        out = b""
        for kind, v in parts:
            if kind == "u32":
                out += struct.pack("<I", v)
            elif kind == "u64":
                out += struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)
            elif kind == "f64":
                out += struct.pack("<d", v)
            elif kind in ("bytes", "string"):
                b = v if isinstance(v, bytes) else v.encode()
                out += struct.pack("<I", len(b)) + b
        return struct.pack("<I", len(out)) + out

    hello = body(("u32", 1))
    configure = body(("u32", 2), ("u64", 0), ("f64", 48000.0), ("u64", 2))
    packet = body(("u32", 3), ("bytes", bytes(4 * 8 * 2)), ("u64", 0), ("u32", 8), ("u64", 123), ("u64", 1))
    write(helper, "writer", b"\x00" + hello + configure + packet + packet + body(("u32", 5), ("u64", 0)) +
          body(("u32", 4), ("u64", 0)))
    write(helper, "second-writer", b"\x01" + configure + packet + body(("u32", 5), ("u64", 0)))
    write(helper, "installer", b"\x00" + body(("u32", 6)) + body(("u32", 7), ("string", "/tmp/other.so")) +
          body(("u32", 7), ("string", "")) + body(("u32", 8)))
    write(helper, "bad-slot", b"\x00" + body(("u32", 2), ("u64", -1), ("f64", float("nan")), ("u64", 2**63)))

    sink = corpus("camera-extension/sink", "CameraSinkServer")

    def message(flags, data, units=0):
        head = bytes([flags]) + (struct.pack(">H", units) if flags & 3 else b"")
        return head + struct.pack(">H", len(data)) + data

    def request(kind, request_id, argument=0):
        return struct.pack("<IIIxxxxq", 1, kind, request_id, argument)

    def frame(buffer_id, sequence, width, height, fourcc, planes, size, offsets, strides):
        return struct.pack("<IIQqqqiiiIIxxxxQQQQQ", 2, buffer_id, sequence, sequence, 0, sequence, 30, width, height,
                           fourcc, planes, size, *offsets, *strides)

    bgra = struct.unpack(">I", b"BGRA")[0]
    nv12 = struct.unpack(">I", b"420v")[0]
    w, h = 64, 48
    write(sink, "start-and-feed", message(0, request(2, 1, 0)) + message(0, request(3, 2)) +
          message(1, frame(1, 1, w, h, bgra, 1, w * h * 4, (0, 0), (w * 4, 0)), w * h * 4 // 256) +
          message(0, frame(1, 2, w, h, bgra, 1, w * h * 4, (0, 0), (w * 4, 0))) + message(0, request(4, 3)))
    write(sink, "two-planes", message(0, request(3, 1)) +
          message(1, frame(7, 1, w, h, nv12, 2, w * h * 3 // 2, (0, w * h), (w, w)), w * h * 3 // 2 // 256 + 1))
    write(sink, "outside", message(0, request(3, 1)) +
          message(1, frame(2, 1, w, h, bgra, 1, 256, (0, 0), (w * 4, 0)), 1) +
          message(2, frame(3, 2, w, h, bgra, 1, w * h * 4, (0, 0), (w * 4, 0)), w * h * 4 // 256) +
          message(0, frame(0x80000001, 3, w, h, bgra, 1, w * h * 4, (0, 0), (w * 4, 0))) +
          message(0, request(9, 4, -1)))


def call_messages():
    talkback = corpus("calls", "TalkbackController")
    request = {"action": "request", "request": "11111111-1111-4111-8111-111111111111", "name": "Alice"}
    beat = {"action": "heartbeat", "request": request["request"], "turn": "x"}
    # Opcode: bits 0-2 the step, 3-4 the sender, 5 the connection, 7 a fresh "ts".
    write(talkback, "camera-turns", b"\x00" + steps((0x80, {"action": "statusRequest"}), (0x80, request),
                                                    (0x80, beat), (0x87, None), (0x88, dict(request, request="22222222-2222-4222-8222-222222222222")),
                                                    (0x80, {"action": "release", "request": request["request"]}),
                                                    (0xB0, dict(request, role="producer")), (0x06, None), (0x46, None)))
    write(talkback, "camera-stale", b"\x02" + steps((0x00, dict(request, ts=1e300)), (0x80, dict(request, request="no")),
                                                    (0x80, {"action": 3}), (0x80, [1, 2])))
    status = {"action": "status", "enabled": True}
    write(talkback, "viewer", b"\x01" + steps((0x02, {"role": "camera"}), (0xB0, status), (0x44, "Ann"), (0x43, None),
                                              (0xB0, {"action": "grant", "to": "viewer-a", "request": "x", "turn": "t"}),
                                              (0x87, None), (0x03, None), (0x05, None)))

    call = corpus("calls", "TwoWayCamera")
    join = {"action": "request", "id": "33333333-3333-4333-8333-333333333333", "from": "guest-1", "to": "",
            "name": "Ann <b>", "camera": True, "v": 1}
    # Opcode: bits 0-3 the step, 4-5 the sender, 6 another connection, 7 a fresh "ts" and the code.
    write(call, "host", b"\x00" + steps((0x90, join), (0x06, None), (0x92, {"message": "hi", "name": "Ann"}),
                                        (0x08, None), (0x09, None), (0x90, {"action": "left", "from": "guest-1"}),
                                        (0x0C, None), (0x90, dict(join, action="cancel"))))
    write(call, "guest", b"\x01" + steps((0x04, "Ann"), (0x80, {"action": "accepted", "to": "guest-1", "from": "host-1",
                                                                 "id": "x"}),
                                         (0xC0, {"action": "declined", "to": "guest-1"}), (0x0A, "hello"),
                                         (0x13, {"host": True, "allowsJoin": False}), (0x0F, None), (0x0B, None)))


def open_voice():
    voice = corpus("calls", "OpenVoiceController")
    request = "11111111-1111-4111-8111-111111111111"
    join = {"action": "join", "request": request, "name": "Alice"}
    # Opcode: bits 0-3 the step, 4-5 the sender, 6 another connection, 7 a fresh "ts".
    write(voice, "camera-lines", b"\x02" + steps(
        (0x80, {"action": "statusRequest"}), (0x80, join), (0x0F, None),
        (0x80, {"action": "heartbeat", "request": request, "muted": True, "video": True}),
        (0x90, dict(join, request="22222222-2222-4222-8222-222222222222", name="<b>Bob</b>\u202e\n")),
        (0xB0, dict(join, request="33333333-3333-4333-8333-333333333333", name="x" * 300)),
        (0xC0, dict(join, request="44444444-4444-4444-8444-444444444444")), (0xF0, {"action": "join", "request": request}),
        (0x80, {"action": "leave", "request": request}), (0x18, None), (0x38, None), (0x09, False), (0x0B, None),
        (0xFF, None), (0xFF, None), (0x00, dict(join, ts=1e300))))
    write(voice, "camera-off", b"\x04" + steps((0x80, join), (0x09, True), (0x80, dict(join, request="no")),
                                              (0x80, {"action": 7}), (0x80, [1, 2])))
    status = {"action": "status", "enabled": True, "media": "livekit", "count": 1, "max": 4}
    grant = {"action": "grant", "to": "viewer-a", "request": "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA",
             "media": "livekit", "room": "camera-return-123456"}
    write(voice, "viewer", b"\x09" + steps((0xA0, status), (0x04, "Ann"), (0xA0, grant), (0x06, True), (0x07, True),
                                          (0xA0, dict(status, count=9, max=-3)), (0x1F, None),
                                          (0xA0, dict(grant, action="denied", reason="full")), (0x04, "Ann"),
                                          (0xA0, dict(grant, action="ended", request="BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB")),
                                          (0x03, False), (0x03, True), (0x05, None)))
    write(voice, "viewer-presence", b"\x01" + steps((0x22, {"role": "camera"}), (0x32, {"role": "camera"}),
                                                   (0xA0, status), (0xB0, status), (0x04, "Ann"), (0xE2, {"role": "camera"}),
                                                   (0x32, {"role": "camera"}), (0x70, status), (0x0A, False)))


def web_api_replies():
    tokens = corpus("calls", "ReturnTokenAPI")
    credentials = {"url": "wss://room.example.com", "token": "tok", "room": "camera-return-123456",
                   "identity": "sharer-123456"}
    swap = {"code": "123456", "clientNonce": "n", "attempt": "1", "streamPath": "kivo-camera/acme/cam-a/swap",
            "publishURL": "srt://live:8890?streamid=publish:kivo-camera/acme/cam-a/swap"}
    # First byte: bit 0 a status other than 200, then the proof (0 device token, 1 nonce, 2 none).
    write(tokens, "camera", b"\x00" + compact(credentials).encode())
    write(tokens, "camera-swap", b"\x00" + compact(dict(credentials, swap=swap)).encode())
    write(tokens, "viewer", b"\x02" + compact(dict(credentials, identity="viewer-abcdef01-2345-4678-89ab-cdef01234567",
                                                     swap=None)).encode())
    write(tokens, "refused", b"\x01" + compact({"error": "forbidden"}).encode())
    write(tokens, "wrong-types", b"\x00" + compact(dict(credentials, token=5, swap=[1])).encode())

    watch = corpus("sessions", "WatchCodeResolver")
    write(watch, "camera", compact({"streaming": True, "room": " acme-cam ", "streamPath": "kivo-camera/acme/cam-a/live",
                                    "deviceLabel": "Desk", "orientation": "landscape"}))
    write(watch, "older-camera", compact({"room": "acme-cam"}))
    write(watch, "unsafe", compact({"streaming": 1, "room": "../x?streamid=publish:y", "streamPath": "a b"}))
    write(watch, "not-streaming", compact({"streaming": 0.0, "room": "r"}))
    write(watch, "code", " \u0661\u0662\u0663\u0664\u0665\u0666\n")


if __name__ == "__main__":
    wire_codec()
    video_decoder()
    video_samples()
    transport_streams()
    texts()
    portal()
    control_messages()
    lan_records()
    recording_files()
    web_replies()
    local_protocols()
    call_messages()
    open_voice()
    web_api_replies()
