// Build tool: packs the built-in assets with brotli into a C++ source file (a table sorted by
// path, identical contents stored once) and writes the SHA-256 hash sources of the start page's
// two inline scripts. Also turns a TrueType font into WOFF2 (null transforms) for the UI.
//
//   pack_assets --out assets.cpp --index <index.html> <path>=<file>...
//   pack_assets --woff2 <in.ttf> <out.woff2>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/base64.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "pack_assets: cannot read " << path << "\n";
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  if (!out) {
    std::cerr << "pack_assets: cannot write " << path << "\n";
    std::exit(1);
  }
}

std::string brotli(const std::string& data, int quality = BROTLI_MAX_QUALITY,
                   BrotliEncoderMode mode = BROTLI_MODE_GENERIC) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "pack_assets: brotli failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + veltrane::codec::base64_encode({reinterpret_cast<char*>(digest), len}) + "'";
}

// The bodies of the <script> elements without a src attribute, in document order.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    size_t tag_end = html.find('>', at);
    size_t close = html.find("</script>", tag_end);
    if (tag_end == std::string::npos || close == std::string::npos) break;
    std::string tag = html.substr(at, tag_end - at);
    if (tag.find(" src=") == std::string::npos)
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close + 9;
  }
  return out;
}

// ---- WOFF2 with null transforms ----

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}
uint16_t be16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1]));
}
void put32(std::string& s, uint32_t v) {
  for (int k = 3; k >= 0; --k) s += char(v >> (8 * k) & 0xFF);
}
void put16(std::string& s, uint16_t v) {
  s += char(v >> 8);
  s += char(v & 0xFF);
}
void put_base128(std::string& s, uint32_t v) {
  char bytes[5];
  int n = 0;
  do {
    bytes[n++] = char(v & 0x7F);
    v >>= 7;
  } while (v);
  for (int k = n - 1; k >= 0; --k) s += char(bytes[k] | (k ? 0x80 : 0));
}

int woff2(const std::string& in_path, const std::string& out_path) {
  static const char* known[] = {
      "cmap", "head", "hhea", "hmtx", "maxp", "name", "OS/2", "post", "cvt ", "fpgm", "glyf",
      "loca", "prep", "CFF ", "VORG", "EBDT", "EBLC", "gasp", "hdmx", "kern", "LTSH", "PCLT",
      "VDMX", "vhea", "vmtx", "BASE", "GDEF", "GPOS", "GSUB", "EBSC", "JSTF", "MATH", "CBDT",
      "CBLC", "COLR", "CPAL", "SVG ", "sbix", "acnt", "avar", "bdat", "bloc", "bsln", "cvar",
      "fdsc", "feat", "fmtx", "fvar", "gvar", "hsty", "just", "lcar", "mort", "morx", "opbd",
      "prop", "trak", "Zapf", "Silf", "Glat", "Gloc", "Feat", "Sill"};
  std::string font = read_file(in_path);
  uint32_t flavor = be32(font, 0);
  uint16_t num_tables = be16(font, 4);
  struct Table {
    std::string tag;
    uint32_t offset, length;
  };
  std::vector<Table> tables;
  for (uint16_t i = 0; i < num_tables; ++i) {
    size_t rec = 12 + 16 * i;
    tables.push_back({font.substr(rec, 4), be32(font, rec + 8), be32(font, rec + 12)});
  }
  std::sort(tables.begin(), tables.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
  std::string directory, stream;
  uint32_t sfnt_size = 12 + 16 * num_tables;
  for (const auto& t : tables) {
    int index = 63;
    for (int k = 0; k < 63; ++k)
      if (t.tag == known[k]) index = k;
    // glyf and loca: transform version 3 is the null transform; 0 for every other table.
    int version = (t.tag == "glyf" || t.tag == "loca") ? 3 : 0;
    directory += char(index | version << 6);
    if (index == 63) directory += t.tag;
    put_base128(directory, t.length);
    stream += font.substr(t.offset, t.length);
    sfnt_size += (t.length + 3) & ~3u;
  }
  std::string compressed = brotli(stream, 11, BROTLI_MODE_FONT);
  std::string out;
  uint32_t header_size = 48;
  uint32_t total = header_size + directory.size() + compressed.size();
  uint32_t padded = (total + 3) & ~3u;
  out += "wOF2";
  put32(out, flavor);
  put32(out, padded);
  put16(out, num_tables);
  put16(out, 0);
  put32(out, sfnt_size);
  put32(out, compressed.size());
  put16(out, 1);
  put16(out, 0);
  for (int k = 0; k < 5; ++k) put32(out, 0);
  out += directory;
  out += compressed;
  out.resize(padded, '\0');
  write_file(out_path, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--woff2") return woff2(args[1], args[2]);
  std::string out_path, index_path;
  std::map<std::string, std::string> files;  // asset path -> file
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size())
      out_path = args[++i];
    else if (args[i] == "--index" && i + 1 < args.size())
      index_path = args[++i];
    else {
      auto eq = args[i].find('=');
      if (eq == std::string::npos || args[i][0] != '/') {
        std::cerr << "pack_assets: bad entry " << args[i] << "\n";
        return 2;
      }
      if (!files.emplace(args[i].substr(0, eq), args[i].substr(eq + 1)).second) {
        std::cerr << "pack_assets: duplicate path " << args[i] << "\n";
        return 2;
      }
    }
  }
  if (out_path.empty() || index_path.empty()) {
    std::cerr << "usage: pack_assets --out <file.cpp> --index <index.html> <path>=<file>...\n";
    return 2;
  }
  auto scripts = inline_scripts(read_file(index_path));
  if (scripts.size() != 2) {
    std::cerr << "pack_assets: the start page must carry exactly two inline scripts, found "
              << scripts.size() << "\n";
    return 1;
  }

  std::ostringstream cpp;
  cpp << "// Generated by pack_assets. Do not edit.\n#include \"assets_generated.h\"\n\n"
         "namespace veltrane::desktop::assets_generated {\nnamespace {\n";
  std::map<std::string, int> blob_of_content;  // identical contents share one stored blob
  std::vector<std::pair<std::string, std::pair<int, size_t>>> entries;
  int blobs = 0;
  for (const auto& [path, file] : files) {
    std::string content = read_file(file);
    auto [it, fresh] = blob_of_content.emplace(content, blobs);
    std::string packed = brotli(content);
    if (fresh) {
      cpp << "alignas(16) const unsigned char BLOB_" << blobs << "[] = {";
      for (size_t k = 0; k < packed.size(); ++k) {
        if (k % 24 == 0) cpp << "\n";
        cpp << unsigned(uint8_t(packed[k])) << ",";
      }
      cpp << "};\n";
      ++blobs;
    }
    entries.push_back({path, {it->second, packed.size()}});
  }
  cpp << "}  // namespace\n\nconst Entry ENTRIES[] = {\n";
  for (const auto& [path, blob] : entries)  // std::map order: sorted by path
    cpp << "  {\"" << path << "\", BLOB_" << blob.first << ", " << blob.second << "},\n";
  cpp << "};\nconst std::size_t ENTRY_COUNT = " << entries.size() << ";\n";
  cpp << "const char* const INDEX_SCRIPT_HASHES[2] = {\"" << sha256_source(scripts[0]) << "\", \""
      << sha256_source(scripts[1]) << "\"};\n}  // namespace veltrane::desktop::assets_generated\n";
  write_file(out_path, cpp.str());
  return 0;
}
