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


def video_decoder():
    path = corpus("media/codec", "VideoAccessUnitParser")
    with tempfile.TemporaryDirectory() as tmp:
        source = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "6", "-g", "3", "-bf", "0"]
        h264 = os.path.join(tmp, "a.h264")
        ffmpeg(*source, "-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "aud=1", "-f", "h264", h264)
        write(path, "h264", b"\x00" + open(h264, "rb").read())
        for name, extra in (("hevc", []), ("hevc-main10", ["-pix_fmt", "yuv420p10le"])):
            hevc = os.path.join(tmp, name + ".hevc")
            ffmpeg(*source, *extra, "-c:v", "libx265", "-preset", "ultrafast",
                   "-x265-params", "aud=1:pools=1:frame-threads=1:log-level=error", "-f", "hevc", hevc)
            write(path, name, b"\x01" + open(hevc, "rb").read())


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


if __name__ == "__main__":
    wire_codec()
    video_decoder()
    transport_streams()
    texts()
    portal()
