"""An independent reading of the microcode update format as the processor
vendor's manual publishes it: a 48-byte header, the update data, an optional
extended signature table. Written for the tests from the format alone; it
shares nothing with the driver.

Rules of the published format used here:
- HeaderVersion is 1.
- DataSize is a multiple of 4; 0 means 2000 bytes of data in an update of
  2048 bytes (TotalSize then 0 or 2048).
- TotalSize is header + data + extended table, and always a multiple of 1024.
- The dwords of the whole update, extended table included, sum to 0.
- An extended table is a 20-byte header (count, checksum, 12 reserved bytes)
  and exactly count entries of 12 bytes; its dwords sum to 0.
- Entry n's checksum is the header checksum the update would carry with the
  entry's signature and flags in the header: signature[n] + flags[n] +
  checksum[n] equals signature + flags + checksum of the header.
- A processor is served when the header's signature equals its CPUID leaf 1
  EAX and bit (platform ID) of the low 8 flag bits is set, or when an entry
  says the same.
"""
import struct

MASK = 0xFFFFFFFF


def _dwords(data, start, length):
    return struct.unpack_from("<%dI" % (length // 4), data, start)


def _sum(data, start, length):
    return sum(_dwords(data, start, length)) & MASK


def parse(data):
    """Returns (well_formed, reason, fields); fields is None without a header."""
    if len(data) < 48:
        return False, "shorter than the header", None
    (version, revision, _date, signature, checksum, _loader, flags, data_size, total_size) = struct.unpack_from(
        "<9I", data, 0)
    fields = {"signature": signature, "flags": flags, "checksum": checksum, "revision": revision,
              "data_size": data_size, "total_size": total_size, "entries": []}
    if version != 1:
        return False, "header version", fields
    if data_size == 0:
        if total_size not in (0, 2048):
            return False, "a 2048-byte update with another total size", fields
        payload, total = 2000, 2048
    else:
        if data_size % 4:
            return False, "data size not a multiple of 4", fields
        if total_size % 1024:
            return False, "total size not a multiple of 1024", fields
        if total_size < 48 + data_size:
            return False, "total size below header and data", fields
        payload, total = data_size, total_size
    if len(data) < total:
        return False, "truncated", fields
    if _sum(data, 0, total):
        return False, "checksum of the update", fields
    table_length = total - 48 - payload
    if table_length:
        if table_length < 20:
            return False, "extended table shorter than its header", fields
        table = 48 + payload
        count = struct.unpack_from("<I", data, table)[0]
        if table_length != 20 + 12 * count:
            return False, "extended table size does not match its count", fields
        if _sum(data, table, table_length):
            return False, "extended table checksum", fields
        for n in range(count):
            fields["entries"].append(struct.unpack_from("<3I", data, table + 20 + 12 * n))
    return True, "well formed", fields


def serves(data, signature, platform_id):
    """Whether a well-formed update serves this processor."""
    well_formed, _reason, f = parse(data)
    if not well_formed:
        return False
    bit = 1 << platform_id
    if f["signature"] == signature and f["flags"] & 0xFF & bit:
        return True
    header_sum = (f["signature"] + f["flags"] + f["checksum"]) & MASK
    for sig, flags, checksum in f["entries"]:
        if sig == signature and flags & 0xFF & bit and (sig + flags + checksum) & MASK == header_sum:
            return True
    return False


def build(signature, flags, revision, data_size=None, entries=(), entry_checksums="published", filler=0x5A5A1234,
          total_size=None):
    """An update as a vendor would ship it: filler data, every checksum per
    the published rules (entry_checksums='own' gives each entry the
    checksum that makes its own three dwords sum to 0 instead)."""
    table_length = 20 + 12 * len(entries) if entries else 0
    if data_size is None:
        data_size = 1024 - 48 - table_length
    total = total_size if total_size is not None else 48 + data_size + table_length
    out = bytearray(max(total, 48 + data_size + table_length))
    struct.pack_into("<9I", out, 0, 1, revision, 0x07182025, signature, 0, 1, flags, data_size, total)
    for i in range(0, data_size, 4):
        struct.pack_into("<I", out, 48 + i, (filler * (i + 1)) & MASK)
    if entries:
        table = 48 + data_size
        struct.pack_into("<I", out, table, len(entries))
    # Header checksum over the whole update, extended table with its zero
    # checksums included; the table's own checksum is set to keep it 0.
    struct.pack_into("<I", out, 16, (-_sum(out, 0, 48 + data_size)) & MASK)
    header_sum = (signature + flags + struct.unpack_from("<I", out, 16)[0]) & MASK
    if entries:
        for n, (sig, fl) in enumerate(entries):
            own = (-(sig + fl)) & MASK
            published = (header_sum - sig - fl) & MASK
            struct.pack_into("<3I", out, table + 20 + 12 * n, sig, fl,
                             published if entry_checksums == "published" else own)
        struct.pack_into("<I", out, table + 4, (-_sum(out, table, table_length)) & MASK)
    return bytes(out)
