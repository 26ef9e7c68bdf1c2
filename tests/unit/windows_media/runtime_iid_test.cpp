// Every parameterized interface id that the media backend uses, recomputed from its type
// signature (SHA-1 over the Runtime's namespace id and the UTF-8 signature, as a version 5
// GUID): a mistyped id or signature fails here, where the fake, which shares the
// declarations, could not tell.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/winrt_media_abi.h"

namespace pelorin::platform::windows::abi {
namespace {

// The count must lie between 1 and 31: with 0 the right shift would be by 32 bits, which is
// undefined for a 32-bit value. The callers use 1, 5 and 30.
std::uint32_t rotate(std::uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

// Takes the whole message at once and works on a padded copy, so the caller's bytes stay
// unchanged. An empty message works too, since the padding alone fills one block.
std::array<std::uint8_t, 20> sha1(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> data = message;
  const std::uint64_t bit_length = static_cast<std::uint64_t>(message.size()) * 8;
  data.push_back(0x80);
  // Stops 8 bytes short of a full block to leave room for the length. A 69-byte message has 70
  // bytes after the 0x80 marker, gets 50 zeros to reach 120, and ends at 128 bytes, which is two
  // blocks.
  while (data.size() % 64 != 56) {
    data.push_back(0);
  }
  // Writes the length in bits, highest byte first. For 69 bytes that is 552, or 0x228, so the last
  // two bytes are 02 and 28. The length was taken before padding and must not include it.
  for (int shift = 56; shift >= 0; shift -= 8) {
    data.push_back(static_cast<std::uint8_t>(bit_length >> shift));
  }
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  for (std::size_t block = 0; block < data.size(); block += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      // SHA-1 reads its words with the highest byte first, whatever the machine's own order.
      // Widening to 32 unsigned bits before the shift keeps a byte of 0x80 or more out of the sign
      // bit.
      w[i] = (std::uint32_t{data[block + 4 * i]} << 24) |
             (std::uint32_t{data[block + 4 * i + 1]} << 16) |
             (std::uint32_t{data[block + 4 * i + 2]} << 8) | data[block + 4 * i + 3];
    }
    for (int i = 16; i < 80; ++i) {
      w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f = 0;
      std::uint32_t k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      // The sum is meant to wrap at 32 bits, which unsigned arithmetic guarantees. It uses the old
      // values of a to e, so it has to be computed before they move along, and the moves must run
      // from e to a so that none is overwritten before it is copied.
      const std::uint32_t next = rotate(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotate(b, 30);
      b = a;
      a = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<std::uint8_t, 20> digest{};
  for (int i = 0; i < 20; ++i) {
    // Unpacks each word from its highest byte down: byte 5 of the digest is h[1] shifted right by
    // 16.
    digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  }
  return digest;
}

std::string text_of(const GUID& id) {
  // The text takes 36 characters and a terminator, so 40 is enough. The lower-case format matters,
  // because the results are compared with lower-case strings and searched for in signatures.
  char text[40];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

std::string parameterized_iid(std::string_view signature) {
  // The Runtime's namespace id 11f47ad5-7b73-42c0-abae-878b1e16adee, big-endian bytes.
  std::vector<std::uint8_t> message = {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                                       0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};
  message.insert(message.end(), signature.begin(), signature.end());
  std::array<std::uint8_t, 20> hash = sha1(message);
  // These two lines stamp the version and variant over the hash. The third group of the id then
  // always starts with 5 and the fourth with 8, 9, a or b, as in 509d and 9be1 below.
  hash[6] = static_cast<std::uint8_t>((hash[6] & 0x0f) | 0x50);
  hash[8] = static_cast<std::uint8_t>((hash[8] & 0x3f) | 0x80);
  GUID id{};
  // Joins the bytes highest first, so that the printed id shows the hash in its own order: cd b5
  // ef b3 becomes cdb5efb3. Copying the hash straight into the GUID would swap the first three
  // fields on a little-endian machine.
  id.Data1 = (std::uint32_t{hash[0]} << 24) | (std::uint32_t{hash[1]} << 16) |
             (std::uint32_t{hash[2]} << 8) | hash[3];
  id.Data2 = static_cast<unsigned short>((hash[4] << 8) | hash[5]);
  id.Data3 = static_cast<unsigned short>((hash[6] << 8) | hash[7]);
  for (int i = 0; i < 8; ++i) {
    id.Data4[i] = hash[8 + i];
  }
  return text_of(id);
}

// Ties the helpers above to known results. If this test fails together with the next one, look at
// the hashing before doubting the table of ids.
TEST(RuntimeIids, AlgorithmGivesThePublishedIds) {
  // IAsyncOperation<Boolean> and its completion handler, as MinGW's own header has them.
  EXPECT_EQ(parameterized_iid("pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};b1)"),
            "cdb5efb3-5788-509d-9be1-71ccb8a3362a");
  EXPECT_EQ(parameterized_iid("pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};b1)"),
            "c1d3d1a2-ae17-5a5f-b5a2-bdcc8844889a");
}

TEST(RuntimeIids, EveryIidMatchesItsSignature) {
  for (const ParameterizedIid& entry : ALL_PARAMETERIZED_IIDS) {
    EXPECT_EQ(text_of(entry.iid), parameterized_iid(entry.signature))
        << entry.name << ": " << entry.signature;
  }
  // The ids of the operations themselves, as published.
  EXPECT_EQ(text_of(ASYNC_MANAGER.iid), "3eec115e-7346-5c27-8c5f-da78514a277b");
  EXPECT_EQ(text_of(ASYNC_PROPERTIES.iid), "b185e6f3-e0d8-51cb-913f-c98d48c93c46");
  EXPECT_EQ(text_of(ASYNC_UINT32.iid), "ef60385f-be78-584b-aaef-7829ada2b0de");
  EXPECT_EQ(text_of(ASYNC_STREAM.iid), "c4a57c5e-32b0-55b3-ad13-ce1c23041ed6");
}

TEST(RuntimeIids, SignaturesNameTheFixedIdsInUse) {
  // A signature that names a runtime class carries its default interface's id: it must be the
  // id the backend asks for.
  struct Case {
    std::string_view signature;
    GUID iid;
  };
  for (const Case& c : {Case{ASYNC_MANAGER.signature, IID_MANAGER},
                        Case{ASYNC_PROPERTIES.signature, IID_MEDIA_PROPERTIES},
                        Case{ASYNC_STREAM.signature, IID_STREAM_WITH_CONTENT_TYPE},
                        Case{SESSION_VECTOR_VIEW.signature, IID_SESSION},
                        Case{MEDIA_PROPERTIES_CHANGED_HANDLER.signature, IID_SESSION},
                        Case{PLAYBACK_INFO_CHANGED_HANDLER.signature, IID_SESSION}}) {
    // text_of() writes lower case, so the signature must spell the id in lower case as well. Case
    // matters for the hash too, since the signature is hashed as text.
    EXPECT_NE(c.signature.find("{" + text_of(c.iid) + "}"), std::string_view::npos) << c.signature;
  }
}

}  // namespace
}  // namespace pelorin::platform::windows::abi
