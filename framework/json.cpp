/*
 * Parses untrusted JSON under limits on nesting and value count, and serialises JSON under a
 * length cap. parse_json drives the library's SAX parser with BoundedBuilder. BoundedBuilder
 * counts each value and each opened container before handing it to the stock document builder, so
 * an input over a limit stops at the first offending value. The builder's flags then choose the
 * error text. dump_within points the library's serializer at CappedOutput, which throws as soon as
 * the text would pass the cap.
 */
#include "framework/json.hpp"

#include <fmt/format.h>

#include <string>

namespace harvelo::fw {
namespace {

// The library's own document builder, refusing to open a container past the limit. Returning
// false from a callback ends the parse at once.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  BoundedBuilder(Json& result, std::size_t max_depth, std::size_t max_values)
      : nlohmann::detail::json_sax_dom_parser<Json>(result, false), max_depth_(max_depth), max_values_(max_values) {}

  // Each scalar counts one toward max_values, checked before it is added, so the document never
  // holds more than max_values values.
  bool null() { return count() && json_sax_dom_parser::null(); }
  bool boolean(bool v) { return count() && json_sax_dom_parser::boolean(v); }
  bool number_integer(Json::number_integer_t v) { return count() && json_sax_dom_parser::number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return count() && json_sax_dom_parser::number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return count() && json_sax_dom_parser::number_float(v, s);
  }
  bool string(Json::string_t& v) { return count() && json_sax_dom_parser::string(v); }
  // A container counts as one value and one level; example: with max_depth 2, "[[1]]" passes while
  // "[[[1]]]" fails when the third bracket makes depth_ 3.
  bool start_object(std::size_t length) {
    if (!count() || !enter()) return false;
    return json_sax_dom_parser::start_object(length);
  }
  bool end_object() {
    // Only containers that passed enter() are ever closed, because a refused one ends the parse,
    // so depth_ always returns to its level before the matching start.
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t length) {
    if (!count() || !enter()) return false;
    return json_sax_dom_parser::start_array(length);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    // The builder was made with exceptions off, so the base call only marks it errored; the
    // message is kept here for parse_json to report.
    syntax_error_ = ex.what();
    return json_sax_dom_parser::parse_error(position, token, ex);
  }

  bool exceeded() const { return exceeded_; }
  bool too_many() const { return too_many_; }
  const std::string& syntax_error() const { return syntax_error_; }

 private:
  bool count() {
    if (++values_ > max_values_) {
      too_many_ = true;
      return false;
    }
    return true;
  }
  bool enter() {
    if (++depth_ > max_depth_) {
      exceeded_ = true;
      return false;
    }
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::size_t max_values_;
  std::size_t values_ = 0;
  bool exceeded_ = false;
  bool too_many_ = false;
  std::string syntax_error_;
};

std::string without_library_prefix(std::string text) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

Result<Json> parse_json(std::string_view text, std::size_t max_depth, std::size_t max_values) {
  Json root;
  BoundedBuilder builder(root, max_depth, max_values);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const std::exception& e) {  // out of memory and the like: refuse the input
    return Error{without_library_prefix(e.what())};
  }
  // The limit flags are checked before the syntax result because a callback returning false also
  // makes sax_parse report failure.
  if (builder.exceeded()) return Error{std::string(kJsonTooDeep)};
  // Example: with max_values 10 the error reads "holds more than 10 values".
  if (builder.too_many()) return Error{fmt::format("{} {} values", kJsonTooManyValues, max_values)};
  if (!ok || builder.is_errored()) {
    std::string reason = builder.syntax_error().empty() ? "invalid JSON" : builder.syntax_error();
    return Error{without_library_prefix(std::move(reason))};
  }
  return root;
}

namespace {

struct TooLong {};

// Collects the text and stops the serialiser once it is longer than the cap.
class CappedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  CappedOutput(std::string& out, std::size_t max) : out_(out), max_(max) {}
  void write_character(char c) override {
    // A character is refused once the text already holds max_ bytes, so out_ never grows past the
    // cap.
    if (out_.size() >= max_) throw TooLong{};
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    // Comparing against max_ minus size avoids adding size and length, which could overflow; size
    // never exceeds max_, so the subtraction cannot wrap.
    if (length > max_ - out_.size()) throw TooLong{};
    out_.append(s, length);
  }

 private:
  std::string& out_;
  std::size_t max_;
};

}  // namespace

std::optional<std::string> dump_within(const Json& value, std::size_t max_bytes) {
  std::string out;
  try {
    nlohmann::detail::serializer<Json> serializer(std::make_shared<CappedOutput>(out, max_bytes), ' ',
                                                  Json::error_handler_t::replace);
    // No pretty-printing, no ASCII escaping, indent 0: the compact form whose length the cap
    // measures.
    serializer.dump(value, false, false, 0);
  } catch (const TooLong&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace harvelo::fw
