// The hash shared by the asset-table generator and the run-time lookup. The key table is a
// hash-and-displace perfect hash: one pass over the key gives a 64-bit hash; its bucket picks a
// displacement, and mixing the two gives the key's slot. Only the key stored in that slot can
// match, so a lookup is one hash and one comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace harvelo::config {

// FNV-1a over the key's bytes, finished with a strong mix so that both halves are usable.
constexpr uint64_t asset_key_hash(std::string_view key) noexcept {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : key) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

constexpr size_t asset_bucket(uint64_t hash, size_t bucket_count) noexcept {
  return static_cast<size_t>((hash >> 32) % bucket_count);
}

// splitmix64 finaliser over the key hash and the bucket's displacement.
constexpr size_t asset_slot(uint64_t hash, uint32_t displacement, size_t slot_count) noexcept {
  uint64_t z = hash + (static_cast<uint64_t>(displacement) + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<size_t>(z % slot_count);
}

}  // namespace harvelo::config
