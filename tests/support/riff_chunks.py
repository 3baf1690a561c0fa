#!/usr/bin/env python3
"""Lists the chunks of a RIFF/WAVE or RF64/WAVE file, read with nothing but struct.

    riff_chunks.py FILE

Prints the container ("RIFF" or "RF64") on the first line, then one line per top-level chunk in
file order: its identifier as hex, its size, and its data as hex ("-" for the audio data, which
is only sized). Exits with status 1 and a message when the header's length is not the file's
length or a chunk runs past the end.
"""
import struct
import sys


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def main(path):
    with open(path, "rb") as file:
        blob = file.read()
    if len(blob) < 12 or blob[8:12] != b"WAVE" or blob[0:4] not in (b"RIFF", b"RF64"):
        fail("not a RIFF/WAVE or RF64/WAVE file")
    container = blob[0:4].decode()
    riff_size = struct.unpack_from("<I", blob, 4)[0]
    big_sizes = {}
    if container == "RF64":
        if blob[12:16] != b"ds64":
            fail("RF64 without a leading ds64 chunk")
        riff_size, data_size, _frames, entries = struct.unpack_from("<QQQI", blob, 20)
        big_sizes[b"data"] = data_size
        for k in range(entries):
            chunk_id, size = struct.unpack_from("<4sQ", blob, 48 + 12 * k)
            big_sizes[chunk_id] = size
    if riff_size + 8 != len(blob):
        fail(f"the header gives {riff_size + 8} bytes, the file holds {len(blob)}")
    print(container)
    position = 12
    while position < len(blob):
        if position + 8 > len(blob):
            fail(f"a chunk header is cut off at byte {position}")
        chunk_id, size = struct.unpack_from("<4sI", blob, position)
        if size == 0xFFFFFFFF and chunk_id in big_sizes:
            size = big_sizes[chunk_id]
        data = blob[position + 8 : position + 8 + size]
        if len(data) != size:
            fail(f"the {chunk_id!r} chunk at byte {position} runs past the end of the file")
        print(chunk_id.hex(), size, "-" if chunk_id == b"data" else data.hex())
        position += 8 + size + size % 2
    if position > len(blob) + 1:
        fail("the last chunk's pad byte lies beyond the file")


if __name__ == "__main__":
    main(sys.argv[1])
