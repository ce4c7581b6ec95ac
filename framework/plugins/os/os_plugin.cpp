/*
 * Answers the "os" plugin's commands from a fixed table. Platform, family, OS type and executable
 * extension are constants. Architecture, kernel release and host name are read from uname on every
 * call, and locale is derived from the LANG environment variable on every call.
 */
#include "framework/plugins/os/os_plugin.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <string>

#include "framework/plugins/core/command_table.hpp"

namespace harvelo::fw {
namespace {

// The returned body ignores its call and always yields the same text; value is captured as a
// pointer, so it must outlive the body, which string literals do.
ImmediateBody constant(const char* value) {
  return [value](const Call&) -> Result<Json> { return Json(value); };
}

// A field of the kernel's identification.
ImmediateBody uname_field(decltype(&utsname::machine) field) {
  // The utsname member pointer picks which field is copied; the structure is filled again on each
  // call, so a changed host name shows up at once.
  return [field](const Call&) -> Result<Json> {
    utsname u{};
    uname(&u);
    return Json(std::string(u.*field));
  };
}

// The language of LANG as a BCP 47 tag ("fr-FR"); null for none, "C" and "POSIX".
Result<Json> locale(const Call&) {
  const char* lang = std::getenv("LANG");
  std::string locale = lang ? lang : "";
  // Cuts everything from the first '.', then turns '_' into '-': "en_US.UTF-8" becomes "en-US",
  // and an unset LANG ends as the empty text and so as null.
  locale = locale.substr(0, locale.find('.'));
  for (char& c : locale)
    if (c == '_') c = '-';
  return locale.empty() || locale == "C" || locale == "POSIX" ? Json(nullptr) : Json(locale);
}

}  // namespace

std::unique_ptr<Plugin> os_plugin() {
  return std::make_unique<TablePlugin>("os", CommandTable{
                                                 {"platform", constant("linux")},
                                                 {"family", constant("unix")},
                                                 {"os_type", constant("linux")},
                                                 {"arch", uname_field(&utsname::machine)},
                                                 {"version", uname_field(&utsname::release)},
                                                 {"exe_extension", constant("")},
                                                 {"hostname", uname_field(&utsname::nodename)},
                                                 {"locale", locale},
                                             });
}

}  // namespace harvelo::fw
