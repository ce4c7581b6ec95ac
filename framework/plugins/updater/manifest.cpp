/*
 * Turns the JSON text of an update manifest into a Manifest, refusing it with a "malformed" error
 * at the first member that is missing or of the wrong type. The size limit is checked before
 * parsing and the depth limit during it. Then version, notes, pub_date and the platforms entries
 * are read in that order, and the parsed document is kept in raw only once every check has passed.
 * current_target picks the platform key at compile time from the processor macros.
 */
#include "framework/plugins/updater/manifest.hpp"

#include <fmt/format.h>

namespace harvelo::fw::updates {
namespace {

// Every refusal below goes through here, so each message starts the same way and only names the
// failing member.
Error malformed(std::string_view why) {
  return Error{fmt::format("the update manifest is malformed: {}", why)};
}

// An optional string member: absent and null are both "not given".
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  // Any other type, numbers included, is refused rather than converted to text.
  if (!it->is_string()) return malformed(fmt::format("`{}` is not a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string_view current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

Result<Manifest> parse_manifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes) return malformed("it is larger than 1 MiB");
  bool too_deep = false;
  Json raw = Json::parse(
      text,
      [&](int depth, Json::parse_event_t, Json&) {
        // Once set, the flag stays set and every later callback returns false, so the rest of the
        // document is dropped and the result is discarded.
        if (depth > kMaxManifestDepth) too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  // Checked before is_discarded, because a depth refusal also leaves a discarded value and would
  // otherwise be reported as not JSON.
  if (too_deep) return malformed("it is nested too deeply");
  if (raw.is_discarded()) return malformed("it is not JSON");
  if (!raw.is_object()) return malformed("it is not a JSON object");

  Manifest m;
  auto version = raw.find("version");
  if (version == raw.end() || !version->is_string()) return malformed("`version` is missing or not a string");
  m.version = version->get<std::string>();
  auto parsed = parse_semver(m.version);
  if (!parsed) return malformed(fmt::format("`version` \"{}\" is not a semantic version", m.version));
  m.parsed_version = parsed.value();

  auto notes = optional_text(raw, "notes");
  if (!notes) return notes.error();
  m.notes = notes.value();
  auto date = optional_text(raw, "pub_date");
  if (!date) return date.error();
  m.pub_date = date.value();

  auto platforms = raw.find("platforms");
  if (platforms == raw.end() || !platforms->is_object()) return malformed("`platforms` is missing or not an object");
  // Every entry must be an object with url and signature strings, including entries for other
  // platforms, so one broken entry refuses the whole manifest; extra members are ignored.
  for (const auto& [target, entry] : platforms->items()) {
    if (!entry.is_object()) return malformed(fmt::format("the entry of `{}` is not an object", target));
    auto url = entry.find("url");
    auto signature = entry.find("signature");
    if (url == entry.end() || !url->is_string())
      return malformed(fmt::format("the entry of `{}` has no `url` string", target));
    if (signature == entry.end() || !signature->is_string())
      return malformed(fmt::format("the entry of `{}` has no `signature` string", target));
    m.platforms.emplace(target, PlatformEntry{url->get<std::string>(), signature->get<std::string>()});
  }
  m.raw = std::move(raw);
  return m;
}

}  // namespace harvelo::fw::updates
