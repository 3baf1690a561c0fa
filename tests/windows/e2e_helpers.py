"""Helpers of the Windows end-to-end test that are awkward in the shell.

  e2e_helpers.py dialogue FILE ROOT [sorted]
                                          the console text of a run with ROOT written as <root>,
                                          Windows separators as '/', temporary files as
                                          <temporary file>; "sorted" puts the per-file parts
                                          in order of their text (a folder's files come in the
                                          order that the system lists them)
  e2e_helpers.py max-difference A B       the largest difference between two raw 32-bit
                                          little-endian sample streams, in steps of 2^-31
  e2e_helpers.py id3-wav WAV COVER        appends an ID3v2.3 tag (album, comment, front cover)
                                          to a WAV file as its "id3 " chunk
"""
import array
import struct
import sys


def sort_file_parts(lines):
    """Sorts the parts between the run's header (up to the line of '=') and its end, each of
    which ends with a line of '-'."""
    try:
        start = lines.index("=" * 50) + 1
    except ValueError:
        return lines
    parts, part = [], []
    end = start
    for k in range(start, len(lines)):
        part.append(lines[k])
        if lines[k] == "-" * 50:
            parts.append(part)
            part = []
            end = k + 1
    return lines[:start] + [line for part in sorted(parts) for line in part] + lines[end:]


def dialogue(path, root, order="as-run"):
    with open(path, encoding="utf-8", errors="replace", newline="") as text:
        content = text.read().replace("\r\n", "\n")
    lines = []
    for line in content.split("\n"):
        if line.startswith("Temporary file removed: "):
            line = "Temporary file removed: <temporary file>"
        line = line.replace(root, "<root>")
        if "<root>" in line:
            line = line.replace("\\", "/")
        lines.append(line)
    if order == "sorted":
        lines = sort_file_parts(lines)
    sys.stdout.write("\n".join(lines))


def max_difference(first, second):
    samples = []
    for path in (first, second):
        data = array.array("i")
        with open(path, "rb") as stream:
            data.frombytes(stream.read())
        if sys.byteorder == "big":
            data.byteswap()
        samples.append(data)
    if len(samples[0]) != len(samples[1]):
        print(f"lengths differ: {len(samples[0])} and {len(samples[1])} samples")
        return
    print(max((abs(a - b) for a, b in zip(*samples)), default=0))


def id3_frame(identifier, payload):
    return identifier.encode("ascii") + struct.pack(">I", len(payload)) + b"\0\0" + payload


def id3_wav(wav_path, cover_path):
    with open(cover_path, "rb") as cover:
        picture = cover.read()
    mime = b"image/png" if picture.startswith(b"\x89PNG") else b"image/jpeg"
    utf16 = lambda text: b"\x01" + text.encode("utf-16") + b"\0\0"
    frames = (id3_frame("TALB", utf16("Álbum de prueba ü"))
              + id3_frame("COMM", b"\x01eng" + "".encode("utf-16") + b"\0\0" + "Comentario ñ".encode("utf-16"))
              + id3_frame("APIC", b"\0" + mime + b"\0\x03" + b"Portada\0" + picture))
    size = len(frames)
    synchsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    tag = b"ID3\x03\x00\x00" + synchsafe + frames
    chunk = b"id3 " + struct.pack("<I", len(tag)) + tag + (b"\0" if len(tag) % 2 else b"")
    with open(wav_path, "r+b") as wav:
        header = wav.read(12)
        if header[:4] != b"RIFF" or header[8:12] != b"WAVE":
            raise SystemExit(f"{wav_path}: not a RIFF WAVE file")
        wav.seek(0, 2)
        wav.write(chunk)
        riff_size = wav.tell() - 8
        wav.seek(4)
        wav.write(struct.pack("<I", riff_size))


if __name__ == "__main__":
    command, arguments = sys.argv[1], sys.argv[2:]
    {"dialogue": dialogue, "max-difference": max_difference, "id3-wav": id3_wav}[command](*arguments)
