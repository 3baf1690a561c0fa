#!/usr/bin/env python3
"""Lists the frames of the ID3v2 tag in the "ID3 " / "id3 " chunk of a FORM/AIFF(C) or RIFF/WAVE file,
read with nothing but struct.

    id3_frames.py FILE

Prints the tag's version ("ID3v2.4") on the first line, then one line per frame in tag order:
text frames as "TIT2 text" (several values joined by " / "), "COMM lang description text",
"TXXX description value", "APIC mime type description md5-of-data". Other frames give their
identifier and size. Exits with status 1 when the file has no tag chunk.
"""
import hashlib
import struct
import sys


def tag_chunk(blob):
    if blob[0:4] == b"FORM":
        order = ">"
    elif blob[0:4] == b"RIFF":
        order = "<"
    else:
        sys.exit("not a FORM or RIFF file")
    position = 12
    while position + 8 <= len(blob):
        chunk_id, size = struct.unpack_from(order + "4sI", blob, position)
        if chunk_id in (b"ID3 ", b"id3 "):
            return blob[position + 8 : position + 8 + size]
        position += 8 + size + size % 2
    sys.exit("no ID3v2 chunk")


def synchsafe(data):
    return (data[0] << 21) | (data[1] << 14) | (data[2] << 7) | data[3]


def text(encoding, data):
    if encoding == 0:
        values = data.decode("latin-1")
    elif encoding == 1:
        values = data.decode("utf-16")
    elif encoding == 2:
        values = data.decode("utf-16-be")
    else:
        values = data.decode("utf-8")
    return [value for value in values.split("\0") if value]


def split_terminated(encoding, data):
    """The first terminated string of `data` and what follows it."""
    terminator = b"\0\0" if encoding in (1, 2) else b"\0"
    step = len(terminator)
    for at in range(0, len(data), step):
        if data[at : at + step] == terminator:
            return data[:at], data[at + step :]
    return data, b""


def main(path):
    with open(path, "rb") as file:
        tag = tag_chunk(file.read())
    if tag[0:3] != b"ID3":
        sys.exit("the tag chunk holds no ID3v2 tag")
    version = tag[3]
    print(f"ID3v2.{version}")
    end = 10 + synchsafe(tag[6:10])
    position = 10
    while position + 10 <= end and tag[position] != 0:
        frame_id = tag[position : position + 4].decode("latin-1")
        raw_size = tag[position + 4 : position + 8]
        size = synchsafe(raw_size) if version == 4 else struct.unpack(">I", raw_size)[0]
        data = tag[position + 10 : position + 10 + size]
        position += 10 + size
        encoding = data[0] if data else 3
        if frame_id == "TXXX":
            description, value = split_terminated(encoding, data[1:])
            print("TXXX", " / ".join(text(encoding, description)), " / ".join(text(encoding, value)))
        elif frame_id.startswith("T"):
            print(frame_id, " / ".join(text(encoding, data[1:])))
        elif frame_id == "COMM":
            language = data[1:4].decode("latin-1")
            description, value = split_terminated(encoding, data[4:])
            print("COMM", language, repr("".join(text(encoding, description))), " / ".join(text(encoding, value)))
        elif frame_id == "APIC":
            mime, rest = data[1:].split(b"\0", 1)
            picture_type = rest[0]
            description, picture = split_terminated(encoding, rest[1:])
            print("APIC", mime.decode("latin-1"), picture_type, repr("".join(text(encoding, description))),
                  hashlib.md5(picture).hexdigest())
        else:
            print(frame_id, size)


if __name__ == "__main__":
    main(sys.argv[1])
