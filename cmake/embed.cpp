// Build tool: writes a C++ source holding a file's bytes, brotli-compressed on request.
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: embed raw|brotli SYMBOL INPUT OUTPUT\n");
    return 2;
  }
  std::string mode = argv[1], symbol = argv[2];
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed: cannot read %s\n", argv[3]);
    return 1;
  }
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
  if (mode == "brotli") {
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::vector<unsigned char> out(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               data.size(), data.data(), &size, out.data())) {
      std::fprintf(stderr, "embed: brotli failed\n");
      return 1;
    }
    out.resize(size);
    data.swap(out);
  }
  std::ofstream os(argv[4], std::ios::binary);
  os << "#include <cstddef>\n#include <cstdint>\n";
  os << "extern const uint8_t " << symbol << "[];\nextern const size_t " << symbol << "_size;\n";
  os << "alignas(16) const uint8_t " << symbol << "[] = {";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 24 == 0) os << "\n";
    os << static_cast<unsigned>(data[i]) << ",";
  }
  if (data.empty()) os << "0";
  os << "\n};\nconst size_t " << symbol << "_size = " << data.size() << ";\n";
  return os ? 0 : 1;
}
