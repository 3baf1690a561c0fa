#!/usr/bin/python3
"""Writes and reads the data that DJ software keeps inside audio files, with mutagen (Debian's
python3-mutagen), a reader independent of the program's own tag code.

    dj_data.py write FILE [ID3_VERSION]   puts DJ data with random binary payloads into FILE
    dj_data.py read FILE                  prints one line per DJ item: its key, then its payload in hex

The file's kind is told by its name: .wav and .aif/.aiff carry ID3v2 frames (GEOB frames as
Serato writes them, Traktor's PRIV frame, Mixed In Key's TKEY and TXXX:EnergyLevel), in ID3v2.4 or,
with ID3_VERSION 3, ID3v2.3; .flac carries Vorbis comments (Serato's base64 fields, as it writes
them, in lines of 72 characters); .m4a carries MP4 freeform atoms (Serato's, Traktor's, the key).
A payload line holds every byte that tells the item apart: for GEOB its MIME type, file name,
description and data; for PRIV its owner and data; for an MP4 atom its data type and data.
"""
import base64
import os
import sys

import mutagen.aiff
import mutagen.flac
import mutagen.mp4
import mutagen.wave
from mutagen.id3 import GEOB, PRIV, TKEY, TXXX

SERATO_GEOB = ["Serato Markers2", "Serato BeatGrid", "Serato Overview", "Serato Autotags"]
SERATO_FLAC = ["SERATO_MARKERS_V2", "SERATO_BEATGRID", "SERATO_OVERVIEW", "SERATO_AUTOGAIN"]
MP4_ATOMS = [
    "----:com.serato.dj:markersv2",
    "----:com.serato.dj:beatgrid",
    "----:com.serato.dj:overview",
    "----:com.native-instruments:traktor4",
]
MP4_KEY = "----:com.apple.iTunes:initialkey"


def id3_file(path):
    lower = path.lower()
    if lower.endswith(".wav"):
        return mutagen.wave.WAVE(path)
    if lower.endswith((".aif", ".aiff", ".aifc")):
        return mutagen.aiff.AIFF(path)
    return None


def wrapped_base64(data):
    text = base64.b64encode(data).decode("ascii")
    return "\n".join(text[i : i + 72] for i in range(0, len(text), 72))


def write(path, version):
    audio = id3_file(path)
    if audio is not None:
        if audio.tags is None:
            audio.add_tags()
        for name in SERATO_GEOB:
            audio.tags.add(GEOB(encoding=0, mime="application/octet-stream", filename="", desc=name,
                                data=os.urandom(700)))
        audio.tags.add(PRIV(owner="TRAKTOR4", data=os.urandom(900)))
        audio.tags.add(TKEY(encoding=3, text=["4A"]))
        audio.tags.add(TXXX(encoding=3, desc="EnergyLevel", text=["7"]))
        audio.save(v2_version=version)
    elif path.lower().endswith(".flac"):
        audio = mutagen.flac.FLAC(path)
        for name in SERATO_FLAC:
            audio[name] = wrapped_base64(b"application/octet-stream\0\0" + os.urandom(500))
        audio["INITIALKEY"] = "4A"
        audio.save()
    else:
        audio = mutagen.mp4.MP4(path)
        if audio.tags is None:
            audio.add_tags()
        # Serato's atoms hold base64 text; Traktor's holds binary data.
        for name in MP4_ATOMS[:3]:
            audio.tags[name] = [mutagen.mp4.MP4FreeForm(wrapped_base64(os.urandom(600)).encode("ascii"),
                                                        dataformat=mutagen.mp4.AtomDataType.UTF8)]
        audio.tags[MP4_ATOMS[3]] = [mutagen.mp4.MP4FreeForm(os.urandom(900),
                                                            dataformat=mutagen.mp4.AtomDataType.IMPLICIT)]
        audio.tags[MP4_KEY] = [mutagen.mp4.MP4FreeForm(b"4A", dataformat=mutagen.mp4.AtomDataType.UTF8)]
        audio.save()


def read(path):
    lines = []
    audio = id3_file(path)
    if audio is not None:
        tags = audio.tags or {}
        for frame in tags.values():
            if frame.FrameID == "GEOB":
                payload = frame.mime.encode() + b"\0" + frame.filename.encode() + b"\0" + frame.desc.encode() + \
                    b"\0" + frame.data
                lines.append("GEOB:" + frame.desc + " " + payload.hex())
            elif frame.FrameID == "PRIV":
                lines.append("PRIV:" + frame.owner + " " + frame.data.hex())
            elif frame.FrameID == "TKEY":
                lines.append("TKEY " + "/".join(frame.text).encode().hex())
            elif frame.FrameID == "TXXX" and frame.desc == "EnergyLevel":
                lines.append("TXXX:EnergyLevel " + "/".join(frame.text).encode().hex())
    elif path.lower().endswith(".flac"):
        for name, value in mutagen.flac.FLAC(path).tags or []:
            if name.upper().startswith("SERATO_") or name.upper() == "INITIALKEY":
                lines.append(name.upper() + " " + value.encode().hex())
    else:
        tags = mutagen.mp4.MP4(path).tags or {}
        for name, values in tags.items():
            if name in MP4_ATOMS or name == MP4_KEY:
                for value in values:
                    lines.append(name + " " + str(int(value.dataformat)) + ":" + bytes(value).hex())
    for line in sorted(lines, key=lambda line: line.split(" ")[0]):
        print(line)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 4)
    else:
        read(sys.argv[2])
