/*
 * Turns a parsed GraphQL syntax tree back into source text. The three Print overloads enter a
 * stateless Printer, whose methods recurse through definitions, selections, types and values,
 * returning strings that their callers assemble. Layout rests on small helpers that let empty
 * pieces vanish together with their punctuation, so optional parts rarely need their own branches.
 * Nested blocks are indented as finished text, one level per enclosing block, so no depth counter
 * is passed around. String literals go through two escaping functions that also work on their own.
 */
#include "graphql/language/printer.h"

#include <fmt/format.h>

namespace qv::graphql {
namespace {

// Compared with a field's alias, name and arguments only; surrounding indentation and trailing
// directives are not counted, so a printed line can be longer. The measure is bytes, not
// characters.
constexpr std::size_t kMaxLineLength = 80;

// An empty `s` drops `start` and `end` too, which is how a field without arguments avoids printing
// "()".
std::string Wrap(std::string_view start, const std::string& s, std::string_view end = "") {
  return s.empty() ? std::string() : fmt::format("{}{}{}", start, s, end);
}

// Empty parts are skipped along with their separator: {"a", "", "b"} joined by " " gives "a b".
// Callers rely on this to pass absent directives or selection sets as empty strings.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Adds two spaces at the start and after every newline, blank lines included. Nested calls add up,
// so text two blocks deep ends up four spaces in.
std::string Indent(const std::string& s) {
  if (s.empty()) return s;
  std::string out = "  ";
  for (char c : s) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// No items means no braces at all, so a leaf field prints just its name and a type without fields
// prints just its header.
std::string Block(const std::vector<std::string>& items) {
  return Wrap("{\n", Indent(Join(items, "\n")), "\n}");
}

template <typename T, typename F>
std::vector<std::string> Map(const std::vector<T>& xs, F f) {
  std::vector<std::string> out;
  out.reserve(xs.size());
  for (const auto& x : xs) out.push_back(f(x));
  return out;
}

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t'; }

class Printer {
 public:
  std::string Doc(const ast::Document& doc) {
    // The visitor picks a Def overload by the alternative's static type, so a new alternative in
    // ast::Definition needs a matching overload before this compiles.
    return Join(Map(doc.definitions,
                    [&](const ast::Definition& d) {
                      return std::visit([&](const auto& x) { return Def(x); }, d);
                    }),
                "\n\n");
  }

  std::string Val(const ast::Value& v) {
    using K = ast::Value::Kind;
    switch (v.kind) {
      case K::kVariable: return "$" + v.text;
      case K::kInt:
      case K::kFloat:
      case K::kEnum: return v.text;
      case K::kString: return v.block ? PrintBlockString(v.text) : PrintString(v.text);
      case K::kBoolean: return v.boolean ? "true" : "false";
      case K::kNull: return "null";
      // Brackets are added directly instead of through Wrap, because an empty list or object is
      // still a value and must print as "[]" or "{}".
      case K::kList:
        return "[" + Join(Map(v.list, [&](const ast::Value& x) { return Val(x); }), ", ") + "]";
      case K::kObject:
        return "{" +
               Join(Map(v.fields,
                        [&](const ast::ObjectField& f) {
                          return f.name.value + ": " + Val(f.value);
                        }),
                    ", ") +
               "}";
    }
    return {};
  }

  // Wrappers print from the outside in: non-null of list of non-null String becomes "[String!]!".
  // List and non-null nodes must have `of` set, since it is dereferenced unchecked.
  std::string Type(const ast::Type& t) {
    switch (t.kind) {
      case ast::Type::Kind::kNamed: return t.name.value;
      case ast::Type::Kind::kList: return "[" + Type(*t.of) + "]";
      case ast::Type::Kind::kNonNull: return Type(*t.of) + "!";
    }
    return {};
  }

 private:
  std::string Dirs(const std::vector<ast::Directive>& ds) {
    return Join(Map(ds,
                    [&](const ast::Directive& d) {
                      return "@" + d.name.value + Wrap("(", Join(Args(d.arguments), ", "), ")");
                    }),
                " ");
  }
  std::vector<std::string> Args(const std::vector<ast::Argument>& args) {
    return Map(args, [&](const ast::Argument& a) { return a.name.value + ": " + Val(a.value); });
  }
  // The result ends in a newline, so it can be put straight before the definition. A description
  // that is present but empty still prints as an empty literal.
  std::string Desc(const std::optional<ast::Description>& d) {
    if (!d) return {};
    return (d->block ? PrintBlockString(d->value) : PrintString(d->value)) + "\n";
  }

  std::string Set(const ast::SelectionSet& s) {
    return Block(Map(s.selections, [&](const ast::Selection& x) { return Sel(x); }));
  }

  std::string Sel(const ast::Selection& s) {
    switch (s.kind) {
      case ast::Selection::Kind::kField: {
        std::string prefix = (s.alias ? s.alias->value + ": " : "") + s.name.value;
        auto args = Args(s.arguments);
        std::string line = prefix + Wrap("(", Join(args, ", "), ")");
        // An 80-byte line stays whole; at 81 bytes each argument moves to its own indented line,
        // where the newline replaces the comma. Without arguments both forms are the same.
        if (line.size() > kMaxLineLength)
          line = prefix + Wrap("(\n", Indent(Join(args, "\n")), "\n)");
        return Join({line, Dirs(s.directives), Set(s.selection_set)}, " ");
      }
      case ast::Selection::Kind::kFragmentSpread:
        return "..." + s.name.value + Wrap(" ", Dirs(s.directives));
      case ast::Selection::Kind::kInlineFragment:
        return Join({"...", s.type_condition ? "on " + s.type_condition->value : "",
                     Dirs(s.directives), Set(s.selection_set)},
                    " ");
    }
    return {};
  }

  std::string Def(const ast::OperationDefinition& op) {
    auto vars = Map(op.variables, [&](const ast::VariableDefinition& v) {
      return "$" + v.variable.value + ": " + Type(*v.type) +
             (v.default_value ? " = " + Val(*v.default_value) : "") + Wrap(" ", Dirs(v.directives));
    });
    // The inner join has no separator, so variables attach to the name, as in "query Q($a: Int)",
    // while an anonymous operation gives "query ($a: Int)".
    std::string prefix =
        Join({ast::OperationTypeName(op.operation),
              Join({op.name ? op.name->value : "", Wrap("(", Join(vars, ", "), ")")}, ""),
              Dirs(op.directives)},
             " ");
    // A query with no name, variables or directives uses the shorthand form, which is the
    // selection set alone.
    return (prefix == "query" ? "" : prefix + " ") + Set(op.selection_set);
  }

  std::string Def(const ast::FragmentDefinition& f) {
    return "fragment " + f.name.value + " on " + f.type_condition.value + " " +
           Wrap("", Dirs(f.directives), " ") + Set(f.selection_set);
  }

  std::string Def(const ast::SchemaDefinition& s) {
    auto ops = Map(s.operation_types, [](const ast::OperationTypeDefinition& o) {
      return std::string(ast::OperationTypeName(o.operation)) + ": " + o.type.value;
    });
    if (s.extension) return Join({"extend schema", Dirs(s.directives), Block(ops)}, " ");
    return Desc(s.description) + Join({"schema", Dirs(s.directives), Block(ops)}, " ");
  }

  std::string InputValue(const ast::InputValueDefinition& v) {
    return Desc(v.description) +
           Join({v.name.value + ": " + Type(*v.type),
                 Wrap("= ", v.default_value ? Val(*v.default_value) : ""), Dirs(v.directives)},
                " ");
  }

  // One argument containing a newline puts all of them on separate lines. Any description triggers
  // this, because Desc ends with a newline.
  std::string ArgDefs(const std::vector<ast::InputValueDefinition>& args) {
    auto printed = Map(args, [&](const ast::InputValueDefinition& a) { return InputValue(a); });
    bool multiline = false;
    for (const auto& p : printed) multiline = multiline || p.find('\n') != std::string::npos;
    return multiline ? Wrap("(\n", Indent(Join(printed, "\n")), "\n)")
                     : Wrap("(", Join(printed, ", "), ")");
  }

  std::string Def(const ast::TypeDefinition& t) {
    using K = ast::TypeDefinition::Kind;
    // Indexed by the numeric value of Kind, so the order here must match the enumerators' order.
    static constexpr const char* kKeyword[] = {"scalar", "type", "interface",
                                               "union",  "enum", "input"};
    std::string head =
        (t.extension ? "extend " : "") + std::string(kKeyword[static_cast<int>(t.kind)]);
    std::string out = t.extension ? "" : Desc(t.description);
    auto names = [](const std::vector<ast::Name>& ns, std::string_view sep) {
      return Join(Map(ns, [](const ast::Name& n) { return n.value; }), sep);
    };
    switch (t.kind) {
      case K::kScalar: return out + Join({head, t.name.value, Dirs(t.directives)}, " ");
      case K::kObject:
      case K::kInterface: {
        auto fields = Map(t.fields, [&](const ast::FieldDefinition& f) {
          return Desc(f.description) + f.name.value + ArgDefs(f.arguments) + ": " + Type(*f.type) +
                 Wrap(" ", Dirs(f.directives));
        });
        return out + Join({head, t.name.value, Wrap("implements ", names(t.interfaces, " & ")),
                           Dirs(t.directives), Block(fields)},
                          " ");
      }
      case K::kUnion:
        return out + Join({head, t.name.value, Dirs(t.directives),
                           Wrap("= ", names(t.union_members, " | "))},
                          " ");
      case K::kEnum: {
        auto values = Map(t.enum_values, [&](const ast::EnumValueDefinition& e) {
          return Desc(e.description) + Join({e.name.value, Dirs(e.directives)}, " ");
        });
        return out + Join({head, t.name.value, Dirs(t.directives), Block(values)}, " ");
      }
      case K::kInputObject: {
        auto fields =
            Map(t.input_fields, [&](const ast::InputValueDefinition& v) { return InputValue(v); });
        return out + Join({head, t.name.value, Dirs(t.directives), Block(fields)}, " ");
      }
    }
    return out;
  }

  std::string Def(const ast::DirectiveDefinition& d) {
    return Desc(d.description) + "directive @" + d.name.value + ArgDefs(d.arguments) +
           (d.repeatable ? " repeatable" : "") + " on " +
           Join(Map(d.locations, [](const ast::Name& n) { return n.value; }), " | ");
  }
};

}  // namespace

std::string Print(const ast::Document& doc) { return Printer().Doc(doc); }
std::string Print(const ast::Value& value) { return Printer().Val(value); }
std::string Print(const ast::Type& type) { return Printer().Type(type); }

std::string PrintString(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall into the
    // control-character branch below.
    auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else if (c == 0xC2 && i + 1 < value.size() &&
                   static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(value[++i]));  // C1 controls
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string PrintBlockString(std::string_view value) {
  std::string escaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Near the end substr returns fewer than three characters and cannot match. On a match, `i +=
    // 2` and the loop's own increment pass all three quotes, so a fourth one is handled
    // separately.
    if (value.substr(i, 3) == "\"\"\"") {
      escaped += "\\\"\"\"";
      i += 2;
    } else {
      escaped += value[i];
    }
  }
  // These views point into `escaped`, which must stay unmodified while they are in use. CRLF
  // counts as one line break.
  std::vector<std::string_view> lines;
  std::string_view rest = escaped;
  for (;;) {
    auto p = rest.find_first_of("\r\n");
    if (p == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, p));
    rest.remove_prefix(p +
                       ((rest[p] == '\r' && p + 1 < rest.size() && rest[p + 1] == '\n') ? 2 : 1));
  }
  bool single_line = lines.size() == 1;
  bool force_leading = lines.size() > 1;
  for (std::size_t i = 1; i < lines.size() && force_leading; ++i) {
    force_leading = lines[i].empty() || IsWhiteSpace(lines[i][0]);
  }
  bool trailing_triple = escaped.ends_with("\\\"\"\"");
  // A final quote would run into the closing delimiter, and a final backslash would turn it into
  // an escaped triple quote, so both need a newline before the close.
  bool trailing_quote = value.ends_with('"') && !trailing_triple;
  bool trailing_slash = value.ends_with('\\');
  bool force_trailing = trailing_quote || trailing_slash;
  bool multiple =
      !single_line || value.size() > 70 || force_trailing || force_leading || trailing_triple;
  // A single line that begins with whitespace stays beside the opening quotes. On a line of its
  // own, its indentation would count as common indentation and be stripped when read back.
  bool skip_leading = single_line && !value.empty() && IsWhiteSpace(value[0]);
  std::string result;
  // Values with several lines start below the opening quotes, so the first line takes part in the
  // common indentation. Otherwise "a\n  b" would be read back with the indent of "b" lost.
  if ((multiple && !skip_leading) || force_leading) result += '\n';
  result += escaped;
  if (multiple || force_trailing) result += '\n';
  return "\"\"\"" + result + "\"\"\"";
}

}  // namespace qv::graphql
