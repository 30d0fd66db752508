/*
 * Moves project settings between TOML text, in-memory records and JSON, and checks an app's main
 * file for its definition. Loading runs from a size-limited read through the TOML parser to typed
 * decoding of each key, first into the current record and, if that fails, into the older one,
 * whose port text is then converted to a number. Both writers clean texts the same way but differ
 * on an absent exclusion list: TOML leaves the key out, JSON writes null. Failures are returned as
 * errors, parser exceptions included.
 */
#include "project/manifest.h"

#include <toml++/toml.h>

#include <charconv>
#include <string_view>

#include "common/json.h"
#include "common/utf8.h"
#include "project/file_util.h"

namespace qv::project {

namespace {

// ---- reading ----

std::string_view TomlTypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "value";
  }
}

// The line comes from the node itself, so a bad element in a multi-line array is reported where it
// stands, not at its key.
Error Mismatch(const toml::node& node, std::string_view key, std::string_view want) {
  return Errorf("toml: line {} (key \"{}\"): cannot decode TOML {} into a field of type {}",
                node.source().begin.line, key, TomlTypeName(node), want);
}

// A missing key succeeds and leaves `out` as it was, so the record's default stays. The type of
// `out` picks the overload, which is how one DecodeRecord reads a numeric port for Manifest and a
// text port for DeprecatedManifest.
Status Decode(const toml::table& table, std::string_view key, std::string& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_string();
  if (value == nullptr) return Fail(Mismatch(*node, key, "string"));
  out = value->get();
  return {};
}

Status Decode(const toml::table& table, std::string_view key, std::uint64_t& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_integer();
  if (value == nullptr) return Fail(Mismatch(*node, key, "unsigned integer"));
  // TOML integers are signed; without this test the cast below would turn -1 into
  // 18446744073709551615.
  if (value->get() < 0) {
    return Fail(Errorf("toml: line {} (key \"{}\"): {} is out of range for an unsigned integer",
                       node->source().begin.line, key, value->get()));
  }
  out = static_cast<std::uint64_t>(value->get());
  return {};
}

Status Decode(const toml::table& table, std::string_view key,
              std::optional<std::vector<std::string>>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* array = node->as_array();
  if (array == nullptr) return Fail(Mismatch(*node, key, "list of strings"));
  // Collected apart, so `out` is set only when the whole array is text. An empty array still sets
  // it, and ToToml then writes `exclude = []`, unlike for an absent key.
  std::vector<std::string> items;
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return Fail(Mismatch(element, key, "string"));
    items.push_back(text->get());
  }
  out = std::move(items);
  return {};
}

Result<toml::table> ParseToml(const std::filesystem::path& path) {
  // Read the bytes ourselves: a folder or an unreadable file must fail here, not parse as an
  // empty document.
  auto text = internal::ReadFile(path, kMaxManifestSize);
  if (!text) return Fail(text.error());
  // The parser throws on bad syntax; callers here expect a returned error, and LoadManifest relies
  // on it to reach its second attempt.
  try {
    return toml::parse(*text, path.native());
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("toml: line {} column {}: {}", e.source().begin.line,
                       e.source().begin.column, e.description()));
  }
}

// Both forms share every field but the port.
template <typename Record>
Status DecodeRecord(const toml::table& table, Record& out) {
  // Building this list runs all nine decodes, left to right, before the loop checks the first, so
  // the earliest failure in this order is reported. `out` may be partly filled by then; DecodeFile
  // drops it on error.
  for (auto status :
       {Decode(table, "name", out.name), Decode(table, "description", out.description),
        Decode(table, "library", out.library), Decode(table, "python", out.python),
        Decode(table, "app_file", out.app_file),
        Decode(table, "requirements_file", out.requirements_file), Decode(table, "port", out.port),
        Decode(table, "cover_image", out.cover_image), Decode(table, "exclude", out.exclude)}) {
    if (!status) return status;
  }
  return {};
}

template <typename Record>
Result<Record> DecodeFile(const std::filesystem::path& path) {
  auto table = ParseToml(path);
  if (!table) return Fail(table.error());
  Record record;
  if (auto status = DecodeRecord(*table, record); !status) return Fail(status.error());
  return record;
}

// ---- writing ----

void WriteBasicString(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = utf8::Sanitize(raw);
  out += '"';
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the `< 0x20` test,
    // breaking a UTF-8 character into escapes.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void WriteStringLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(" = ");
  WriteBasicString(out, value);
  out += '\n';
}

}  // namespace

Result<Manifest> LoadManifest(const std::filesystem::path& path) {
  // A file with `port = "8501"` fails here on the port's type, then is read again and decodes as
  // the older form.
  if (auto manifest = DecodeFile<Manifest>(path)) return manifest;
  auto old = DecodeFile<DeprecatedManifest>(path);
  if (!old) return Fail(old.error());
  return ToManifest(*old);
}

Result<Manifest> ToManifest(const DeprecatedManifest& old) {
  const std::string& digits = old.port;
  std::uint64_t port = 0;
  // from_chars alone would stop at the first non-digit and succeed, reading "80a" as 80. This test
  // also refuses empty text, signs and spaces.
  bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  if (!plain) return Fail(Errorf("parsing port \"{}\": invalid syntax", digits));
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Digits alone can still be too large: 18446744073709551616 is one more than 64 bits hold.
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("parsing port \"{}\": value out of range", digits));
  }
  // Values are positional and must follow Manifest's field order; two swapped strings would still
  // compile.
  return Manifest{old.name,   old.description, old.library,
                  old.python, old.app_file,    old.requirements_file,
                  port,       old.cover_image, old.exclude};
}

Result<std::string> ToToml(const Manifest& m) {
  std::string out;
  WriteStringLine(out, "name", m.name);
  WriteStringLine(out, "description", m.description);
  WriteStringLine(out, "library", m.library);
  WriteStringLine(out, "python", m.python);
  WriteStringLine(out, "app_file", m.app_file);
  WriteStringLine(out, "requirements_file", m.requirements_file);
  out += "port = " + std::to_string(m.port) + "\n";
  WriteStringLine(out, "cover_image", m.cover_image);
  if (m.exclude) {
    out += "exclude = [";
    for (size_t i = 0; i < m.exclude->size(); ++i) {
      if (i > 0) out += ", ";
      WriteBasicString(out, (*m.exclude)[i]);
    }
    out += "]\n";
  }
  return out;
}

Result<std::string> ToJSON(const Manifest& m) {
  // Texts are cleaned as ToToml cleans them, so registration and the manifest file agree.
  json::Value doc = json::Value::object();
  doc["name"] = utf8::Sanitize(m.name);
  doc["description"] = utf8::Sanitize(m.description);
  doc["library"] = utf8::Sanitize(m.library);
  doc["python"] = utf8::Sanitize(m.python);
  doc["app_file"] = utf8::Sanitize(m.app_file);
  doc["requirements_file"] = utf8::Sanitize(m.requirements_file);
  doc["port"] = m.port;
  doc["cover_image"] = utf8::Sanitize(m.cover_image);
  if (m.exclude) {
    json::Value patterns = json::Value::array();
    for (const std::string& pattern : *m.exclude) patterns.push_back(utf8::Sanitize(pattern));
    doc["exclude"] = std::move(patterns);
  } else {
    doc["exclude"] = nullptr;
  }
  return doc.dump();
}

std::vector<std::string> DefaultExcludePatterns() { return {"*venv", "venv*", ".git"}; }

Manifest FromTool(const Tool& tool) {
  return Manifest{tool.name,         tool.description, tool.library.key,
                  tool.python,       tool.app_file,    tool.requirements_file,
                  tool.library.port, tool.cover_image, DefaultExcludePatterns()};
}

Result<bool> ValidateApp(const Manifest& manifest, std::ostream& out,
                         const std::filesystem::path& folder) {
  // Other libraries pass without their main file being opened, so a missing one is no error for
  // them.
  if (manifest.library != "quorvane") return true;
  std::filesystem::path path = manifest.app_file;
  // Folder `proj` and app file `main.py` give `proj/main.py`; an absolute app_file replaces the
  // folder, as operator/ defines.
  if (!folder.empty() && folder != ".") path = folder / path;
  auto text = internal::ReadFile(path, kMaxAppFileSize);
  if (!text) return Fail(text.error());
  // `appdef = MyApp` meets the first test and `class appdef:` the second; the text is searched,
  // not parsed as Python.
  if (text->find("appdef =") != std::string::npos ||
      text->find("class appdef") != std::string::npos) {
    return true;
  }
  out << "Your app file must have an app definition called 'appdef'\n"
         "You can solve this by assigning your app definition to this name, for example:\n"
         "\n"
         "@app\n"
         "class MyApp:\n"
         "    my_field: str\n"
         "\n"
         "appdef = MyApp\n";
  return false;
}

}  // namespace qv::project
