/*
 * Packs a certificate chain into a compact message and unpacks it again. The message is a list of
 * typed entries ended by a zero byte, then, if some certificates are sent in full, their total
 * length and one zlib stream holding them. Certificates the peer can already find are sent as
 * references and also feed the preset dictionary for the stream. Both directions must build that
 * dictionary from the same entries in the same order, so BuildDictionary is shared between them.
 */
#include "quic/internal/crypto/cert_compression.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#include "quic/internal/crypto/fnv.h"

namespace quic::crypto {

namespace {

using Entry = ChainEntry;
constexpr ChainEntryType kCompressed = ChainEntryType::kCompressed;
constexpr ChainEntryType kCached = ChainEntryType::kCached;
constexpr ChainEntryType kCommon = ChainEntryType::kCommon;

uint64_t LE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutLE32(base::Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutLE64(base::Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Walks the entries backwards so that the earliest certificates sit nearest the end, where deflate
// reaches them at the shortest distances. Entries common A, compressed, cached B give B, A, then
// the common dictionary. Compressed certificates are left out, as the receiver doesn't have them
// yet. Any change to the order makes existing peers' streams unreadable.
base::Bytes BuildDictionary(const std::vector<Entry>& entries,
                            const std::vector<base::Bytes>& certs,
                            const CertCompressionData& common) {
  base::Bytes dict;
  for (size_t k = entries.size(); k-- > 0;) {
    if (entries[k].t != kCompressed) dict.insert(dict.end(), certs[k].begin(), certs[k].end());
  }
  dict.insert(dict.end(), common.dictionary.begin(), common.dictionary.end());
  return dict;
}

// Reads exactly n inflated bytes; the zlib stream is owned by the caller.
class Inflater {
 public:
  // Keeps a reference to dict, which must outlive this object, and a pointer into the input, which
  // must stay in place too.
  Inflater(base::ByteSpan in, const base::Bytes& dict) : dict_(dict) {
    std::memset(&z_, 0, sizeof z_);
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    ok_ = inflateInit(&z_) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Successive calls continue the same stream, so lengths and certificates can be read in turn. A
  // stream that ends before the first byte gives EOF, one that ends midway gives UnexpectedEOF,
  // and a request for zero bytes succeeds without touching the stream.
  base::Error ReadFull(uint8_t* out, size_t n) {
    if (!ok_) return base::Error::New("zlib: cannot initialise");
    size_t got = 0;
    // Each round either produces output, consumes input or ends; the input is bounded.
    while (got < n) {
      if (ended_) return got == 0 ? base::Error::EOF_() : base::Error::UnexpectedEOF();
      z_.next_out = out + got;
      z_.avail_out = static_cast<uInt>(n - got);
      int rc = inflate(&z_, Z_NO_FLUSH);
      got = n - z_.avail_out;
      // zlib asks for the dictionary after reading the header, and refuses one whose checksum
      // differs from the sender's. That is how a mismatch in common sets or entry order shows up.
      if (rc == Z_NEED_DICT) {
        if (dict_set_ ||
            inflateSetDictionary(&z_, dict_.data(), static_cast<uInt>(dict_.size())) != Z_OK) {
          return base::Error::New("zlib: invalid dictionary");
        }
        dict_set_ = true;
        continue;
      }
      if (rc == Z_STREAM_END) {
        // Output may have arrived together with the end of the stream, so the loop condition
        // decides first whether the request was met.
        ended_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        return base::Error::UnexpectedEOF();
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Error::New("zlib: invalid data");
    }
    return {};
  }

 private:
  z_stream z_;
  const base::Bytes& dict_;
  bool ok_ = false;
  bool dict_set_ = false;
  bool ended_ = false;
};

base::Result<std::vector<uint64_t>> SplitHashes(base::ByteSpan b) {
  if (b.size() % 8 != 0)
    return base::Error::New("expected a multiple of 8 bytes for CCS / CCRT hashes");
  std::vector<uint64_t> out;
  for (size_t i = 0; i < b.size(); i += 8) out.push_back(LE64(b.data() + i));
  return out;
}

}  // namespace

// Checks every reference while parsing, so DecompressChain can look up sets and indexes without
// testing them again. The bytes after the list are handed back in rest.
base::Result<ChainEntries> ReadChainEntries(base::ByteSpan data,
                                            const CertCompressionData& common) {
  base::ByteReader r(data);
  ChainEntries out;
  for (;;) {
    uint8_t t;
    // Running out of input ends the list just as the zero byte does.
    if (!r.ReadByte(t) || t == 0) break;
    if (out.entries.size() == kMaxChainEntries) return base::Error::New("too many certificates");
    switch (static_cast<ChainEntryType>(t)) {
      case kCompressed:
        out.entries.push_back(Entry{kCompressed});
        break;
      // No cached hashes are passed in here, so such an entry could not be resolved.
      case kCached:
        return base::Error::New("unexpected cached certificate");
      case kCommon: {
        uint8_t buf[12];
        // A common entry carries an 8-byte set hash followed by a 4-byte index, both
        // little-endian.
        BASE_RETURN_IF_ERROR(r.ReadFull(buf, 12));
        Entry e{kCommon, LE64(buf), LE32(buf + 8)};
        auto set = common.sets.find(e.h);
        if (set == common.sets.end()) return base::Error::New("unknown certSet");
        if (e.i >= set->second.size()) {
          return base::Error::New("certificate not found in certSet");
        }
        out.entries.push_back(e);
        break;
      }
      default:
        return base::Error::New("unknown entryType");
    }
  }
  out.rest = r.Rest();
  return out;
}

base::Result<std::vector<base::Bytes>> DecompressChain(base::ByteSpan data,
                                                       const CertCompressionData& common) {
  auto read = ReadChainEntries(data, common);
  if (!read.ok()) return read.error();
  const std::vector<Entry>& entries = read->entries;
  std::vector<base::Bytes> certs;
  bool has_compressed = false;
  for (const Entry& e : entries) {
    if (e.t == kCommon) {
      certs.push_back(common.sets.at(e.h)[e.i]);
    } else {
      // An empty placeholder keeps certs in step with entries; the inflated certificate is moved
      // into it later.
      certs.emplace_back();
      has_compressed = true;
    }
  }
  if (!has_compressed) return certs;

  base::ByteReader r(read->rest);
  uint8_t len_buf[4];
  BASE_RETURN_IF_ERROR(r.ReadFull(len_buf, 4));
  uint64_t announced = LE32(len_buf);
  // The cap is applied before anything is inflated, since this length bounds the allocations
  // below.
  if (announced > kMaxUncompressedChainLength) {
    return base::Error::New("uncompressed certificate chain too long");
  }
  base::Bytes dict = BuildDictionary(entries, certs, common);
  Inflater z(r.Rest(), dict);
  uint64_t total = 0;
  size_t next = 0;
  while (total < announced) {
    // Every length and certificate must fit in what the announced length leaves.
    uint64_t remaining = announced - total;
    // Also keeps remaining - 4 from wrapping in the next check.
    if (remaining < 4) return base::Error::New("certificate length exceeds announced length");
    uint8_t lb[4];
    BASE_RETURN_IF_ERROR(z.ReadFull(lb, 4));
    uint64_t len = LE32(lb);
    // With 100 announced, the first certificate may take at most 96 bytes. If it takes 40, total
    // becomes 44 and the next may take at most 52. The check comes before the allocation, so a
    // false length costs no memory.
    if (len > remaining - 4) {
      return base::Error::New("certificate length exceeds announced length");
    }
    base::Bytes cert(static_cast<size_t>(len));
    BASE_RETURN_IF_ERROR(z.ReadFull(cert.data(), cert.size()));
    total += 4 + len;
    while (next < entries.size() && entries[next].t != kCompressed) ++next;
    if (next >= entries.size()) {
      return base::Error::New("CertCompression BUG: no element to save uncompressed certificate");
    }
    certs[next++] = std::move(cert);
  }
  return certs;
}

// Each certificate takes the cheapest form the peer can resolve: a cached hash first, then a
// common set entry, and the full bytes only if neither matches. Hash lists that are not whole
// 8-byte values fail the call.
base::Result<base::Bytes> CompressChain(const std::vector<base::Bytes>& chain,
                                        base::ByteSpan common_set_hashes,
                                        base::ByteSpan cached_hashes,
                                        const CertCompressionData& common) {
  auto cached = SplitHashes(cached_hashes);
  if (!cached.ok()) return cached.error();
  auto sets = SplitHashes(common_set_hashes);
  if (!sets.ok()) return sets.error();

  std::vector<Entry> entries;
  base::Bytes out;
  uint64_t uncompressed = 0;
  for (const auto& cert : chain) {
    uint64_t h = HashCert(cert);
    Entry e{kCompressed};
    bool found = false;
    for (uint64_t c : *cached) {
      if (c == h) {
        e = Entry{kCached, h};
        found = true;
        break;
      }
    }
    for (size_t s = 0; !found && s < sets->size(); ++s) {
      auto it = common.sets.find((*sets)[s]);
      if (it == common.sets.end()) continue;
      for (size_t i = 0; i < it->second.size(); ++i) {
        // Compares whole certificates, not hashes, so a common reference always stands for
        // identical bytes.
        if (it->second[i] == cert) {
          e = Entry{kCommon, it->first, static_cast<uint32_t>(i)};
          found = true;
          break;
        }
      }
    }
    entries.push_back(e);
    out.push_back(static_cast<uint8_t>(e.t));
    if (e.t == kCached) PutLE64(out, e.h);
    if (e.t == kCommon) {
      PutLE64(out, e.h);
      PutLE32(out, e.i);
    }
    // The 4 counts the length prefix, so even an empty certificate makes the sum nonzero, and zero
    // below means that no stream is needed.
    if (e.t == kCompressed) uncompressed += 4 + cert.size();
  }
  out.push_back(0);
  if (uncompressed == 0) return out;
  if (uncompressed > kMaxUncompressedChainLength) {
    return base::Error::New("certificate chain too long to compress");
  }
  PutLE32(out, static_cast<uint32_t>(uncompressed));

  base::Bytes raw;
  // Must follow the order of the entries, because the stream doesn't say which slot a certificate
  // belongs to.
  for (size_t k = 0; k < chain.size(); ++k) {
    if (entries[k].t != kCompressed) continue;
    PutLE32(raw, static_cast<uint32_t>(chain[k].size()));
    raw.insert(raw.end(), chain[k].begin(), chain[k].end());
  }
  base::Bytes dict = BuildDictionary(entries, chain, common);
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK)
    return base::Error::New("zlib: cannot initialise");
  if (!dict.empty() &&
      deflateSetDictionary(&z, dict.data(), static_cast<uInt>(dict.size())) != Z_OK) {
    deflateEnd(&z);
    return base::Error::New("zlib: cannot set dictionary");
  }
  // deflateBound gives the worst-case size, so a single Z_FINISH call can take all of raw;
  // Z_STREAM_END then confirms that the stream is complete.
  base::Bytes zbuf(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = zbuf.data();
  z.avail_out = static_cast<uInt>(zbuf.size());
  int rc = deflate(&z, Z_FINISH);
  // Read before deflateEnd, while the stream state still describes the output.
  size_t produced = zbuf.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Error::New("zlib: compression failed");
  out.insert(out.end(), zbuf.begin(), zbuf.begin() + static_cast<ptrdiff_t>(produced));
  return out;
}

}  // namespace quic::crypto
