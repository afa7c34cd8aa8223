/*
 * Encodes, decodes and prints handshake messages. Both public parse functions wrap their source in
 * a "read exactly n bytes" callable and share one template, which reads the 8-byte head, then the
 * whole index, then the values in index order. Each value's length is the difference between
 * neighboring end offsets, so entries must be handled in sequence. Limits are checked before the
 * buffer they govern is allocated.
 */
#include "quic/internal/wire/handshake_message.h"

#include <vector>

#include "base/utf8.h"
#include "quic/qerr/errors.h"

namespace quic::handshake {

namespace {

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(base::Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads whole messages from either kind of source.
template <typename ReadFull>
base::Result<HandshakeMessage> Parse(ReadFull&& read_full) {
  uint8_t head[8];
  BASE_RETURN_IF_ERROR(read_full(head, 8));
  HandshakeMessage m;
  m.Tag = Le32(head);
  // The count and the two bytes after it as one number, so non-zero padding also fails.
  uint32_t n = Le32(head + 4);
  if (n > kMaxHandshakeEntries) return qerr::CodeError(qerr::CryptoTooManyEntries);

  std::vector<uint8_t> index(8 * static_cast<size_t>(n));
  if (n > 0) BASE_RETURN_IF_ERROR(read_full(index.data(), index.size()));

  uint32_t prev_end = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Tag tag = Le32(&index[8 * i]);
    uint32_t end = Le32(&index[8 * i + 4]);
    // Ends of 10 and then 5 give 0xFFFFFFFB, which the limit below rejects, so one test covers
    // both faults.
    uint32_t len = end - prev_end;  // wraps to a huge length when offsets go backwards
    if (len > kMaxHandshakeValueLength) {
      return qerr::Error(qerr::CryptoInvalidValueLength, "value too long");
    }
    base::Bytes value(len);
    if (len > 0) BASE_RETURN_IF_ERROR(read_full(value.data(), len));
    // A repeated tag replaces the earlier value, though both entries count toward the limit and
    // both values are consumed.
    m.Data[tag] = std::move(value);
    prev_end = end;
  }
  return m;
}

bool BareASCII(char32_t r) { return r >= 0x20 && r < 0x7f; }

// Byte by byte, not as UTF-8: tag values are binary.
void AppendQuoted(std::string& out, const base::Bytes& v) {
  out += '"';
  for (uint8_t c : v) {
    // High bytes are escaped as bytes; passed on as a rune, 0xff would mean the character U+00FF.
    if (c >= 0x80) {
      base::AppendByteEscape(out, c);
    } else {
      base::AppendEscapedRune(out, c, '"', BareASCII);
    }
  }
  out += '"';
}

}  // namespace

std::string TagString(Tag t) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((t >> (8 * i)) & 0xff);
    if (c != '\0') s[i] = c;
  }
  return s;
}

void HandshakeMessage::Write(base::Bytes& b) const {
  PutLe32(b, Tag);
  b.push_back(static_cast<uint8_t>(Data.size()));
  b.push_back(static_cast<uint8_t>(Data.size() >> 8));
  b.push_back(0);
  b.push_back(0);
  size_t index_at = b.size();
  // Room for the index is made first, so values can be appended behind it while its slots are
  // filled in.
  b.resize(index_at + 8 * Data.size());
  uint32_t offset = 0;
  size_t i = 0;
  for (const auto& [tag, value] : Data) {
    b.insert(b.end(), value.begin(), value.end());
    offset += static_cast<uint32_t>(value.size());
    // Recomputed for each entry because the insert above may have moved the buffer.
    uint8_t* slot = b.data() + index_at + 8 * i;
    for (int k = 0; k < 4; ++k) {
      slot[k] = static_cast<uint8_t>(tag >> (8 * k));
      slot[4 + k] = static_cast<uint8_t>(offset >> (8 * k));
    }
    ++i;
  }
}

std::string HandshakeMessage::String() const {
  std::string s = TagString(Tag) + ":\n";
  const base::Bytes* pad = nullptr;
  for (const auto& [tag, value] : Data) {
    if (tag == TagPAD) {
      pad = &value;
      continue;
    }
    s += "\t" + TagString(tag) + ": ";
    AppendQuoted(s, value);
    s += "\n";
  }
  if (pad != nullptr)
    s += "\t" + TagString(TagPAD) + ": (" + std::to_string(pad->size()) + " bytes)\n";
  return s;
}

base::Result<HandshakeMessage> ParseHandshakeMessage(base::ByteReader& r) {
  return Parse([&r](uint8_t* dst, size_t n) { return r.ReadFull(dst, n); });
}

base::Result<HandshakeMessage> ParseHandshakeMessage(ByteSource& src) {
  return Parse([&src](uint8_t* dst, size_t n) -> base::Error {
    size_t got = 0;
    // A source that keeps returning nothing without an error would spin forever.
    int idle = 0;
    while (got < n) {
      auto k = src.Read(dst + got, n - got);
      if (!k.ok()) {
        // An end of stream before the first byte of this read stays a plain EOF, even when earlier
        // parts of the message have arrived.
        if (k.error().IsEOF() && got > 0) return base::Error::UnexpectedEOF();
        return k.error();
      }
      if (*k == 0) {
        if (++idle >= 100) return base::Error::New("multiple Read calls return no data or error");
        continue;
      }
      idle = 0;
      // Clamped so that a source reporting more than was asked for cannot push got past n.
      got += *k > n - got ? n - got : *k;
    }
    return {};
  });
}

}  // namespace quic::handshake
