// Reads back a gzip body for the tests: libdeflate's decompressor, which checks the CRC-32 and
// the length in the trailer, and here that the body is one member and nothing after it.
#pragma once

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <memory>
#include <string>

namespace prom {

inline std::string gunzip(const std::string& in) {
  if (in.size() < 18) {  // header and trailer
    ADD_FAILURE() << "too short for gzip: " << in.size() << " bytes";
    return {};
  }
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  // The trailer's last four bytes hold the length; the decompressor checks it.
  size_t size = 0;
  for (int i = 0; i < 4; ++i)
    size |= size_t{static_cast<unsigned char>(in[in.size() - 4 + i])} << (8 * i);
  std::string out(size, '\0');
  size_t used = 0, written = 0;
  EXPECT_EQ(libdeflate_gzip_decompress_ex(d.get(), in.data(), in.size(), out.data(), out.size(),
                                          &used, &written),
            LIBDEFLATE_SUCCESS);
  EXPECT_EQ(used, in.size()) << "trailing bytes after the gzip member";
  out.resize(written);
  return out;
}

}  // namespace prom
