#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "fixture.h"
#include "graphql/validation/validate.h"

// Bounds on what a client's request may cost: documents refused by size before validation,
// work linear in the fields of a document, the document cache bounded by bytes, and inputs
// nested too deeply refused without recursing into them.
namespace qv::graphql {
namespace {

using Json = nlohmann::ordered_json;
using testing::DevApiSchema;

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::vector<std::string> Messages(const std::vector<GraphQLError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.message);
  return out;
}

TEST(Limits, DocumentsOverTheSizeOrTokenLimitAreRefusedBeforeValidation) {
  auto schema = DevApiSchema();
  // "{ jobs {" and " } }" are five tokens.
  auto at_limit = Prepare(*schema, "{ jobs {" + Repeat(" id", kMaxDocumentTokens - 5) + " } }");
  EXPECT_TRUE(at_limit) << at_limit.error()[0].message;

  auto over = Prepare(*schema, "{" + Repeat(" id", kMaxDocumentTokens) + " }");
  ASSERT_FALSE(over);
  ASSERT_EQ(over.error().size(), 1u);
  const std::string too_many =
      fmt::format("Syntax Error: Document contains more than {} tokens. Parsing aborted.", kMaxDocumentTokens);
  EXPECT_EQ(over.error()[0].message, too_many);
  // At the first token too many: the last `id`.
  EXPECT_EQ(over.error()[0].locations,
            (std::vector<ast::Location>{{1, static_cast<std::uint32_t>(3 + 3 * (kMaxDocumentTokens - 1))}}));

  // The 440 KB document of 40,000 same-name fields never reaches validation.
  std::string wide = "{ jobs {" + Repeat(" id", 40000) + " } }";
  auto refused = Prepare(*schema, wide);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()[0].message, too_many);

  std::string big = "{ jobs { id } } # " + std::string(kMaxDocumentBytes, 'x');
  EXPECT_EQ(Messages(Prepare(*schema, big).error()),
            std::vector<std::string>{fmt::format("Document is larger than {} bytes.", kMaxDocumentBytes)});

  // An embedder may choose other bounds.
  EXPECT_TRUE(Prepare(*schema, big, DocumentLimits{.max_bytes = 2 * kMaxDocumentBytes}));
  EXPECT_EQ(Messages(Prepare(*schema, "{ jobs { id } }", DocumentLimits{.max_tokens = 4}).error()),
            std::vector<std::string>{"Syntax Error: Document contains more than 4 tokens. Parsing aborted."});
}

// Same-name fields merge in time linear in their number (40,000 took seconds when every pair
// was compared); a conflict among them is still found.
TEST(Limits, ManySameNameFieldsValidateAndExecute) {
  auto schema = DevApiSchema();
  const DocumentLimits roomy{.max_bytes = 8 << 20, .max_tokens = 1 << 20};
  std::string wide = "{ jobs {" + Repeat(" id", 40000) + " } }";
  auto doc = Prepare(*schema, wide, roomy);
  ASSERT_TRUE(doc) << doc.error()[0].message;

  Executor ex(schema);
  ASSERT_TRUE(ex.Resolve("Query", "jobs", [](const ResolveInfo&) -> Result<Value> {
    return Value::List({Value::Map({{"id", Value::StringView("j1")}})});
  }));
  Request r;
  r.document = *doc;
  EXPECT_EQ(ex.ExecuteOnce(std::move(r)), R"({"data":{"jobs":[{"id":"j1"}]}})");

  auto conflicting = Prepare(*schema, "{ jobs {" + Repeat(" id", 40000) + " id: status } }", roomy);
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error()[0].message,
            "Fields \"id\" conflict because \"id\" and \"status\" are different fields. Use different aliases on the "
            "fields to fetch both if this was intentional.");
  EXPECT_EQ(conflicting.error()[0].locations[0], (ast::Location{1, 10}));

  // Sub-selections of same-name fields merge the same way.
  auto nested = Prepare(*schema, "{ jobs {" + Repeat(" user { fullName }", 20000) + " user { fullName: memberships { role } } } }", roomy);
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error()[0].message.starts_with(
      "Fields \"user\" conflict because subfields \"fullName\" conflict because \"fullName\" and \"memberships\" are "
      "different fields"))
      << nested.error()[0].message;
}

TEST(Limits, TheDocumentCacheIsBoundedByBytes) {
  auto schema = DevApiSchema();
  constexpr std::size_t kCapacity = 4 << 20;
  DocumentCache cache(schema, kDocumentCacheSize, kCapacity);
  // Unique documents at the size limit (a long comment): the cache keeps what fits.
  std::string padding(kMaxDocumentBytes - 64, 'x');
  std::size_t kept_before = 0;
  for (int i = 0; i < 30; ++i) {
    auto doc = cache.Get("{ a" + std::to_string(i) + ": jobs { id } } #" + padding);
    ASSERT_TRUE(doc);
    EXPECT_LE(cache.bytes(), kCapacity);
    EXPECT_GE((*doc)->Bytes(), padding.size());
    kept_before = cache.size();
  }
  EXPECT_LT(kept_before, 16u);
  EXPECT_GT(kept_before, 0u);
  // Small documents fill the room the large ones leave.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(cache.Get("{ b" + std::to_string(i) + ": jobs { id } }"));
  EXPECT_LE(cache.bytes(), kCapacity);
  EXPECT_GT(cache.size(), 200u);
}

TEST(Limits, OverDeepInputsAreClearErrors) {
  Executor ex(DevApiSchema());
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto read = json::ReadClientJson(R"({"variables":{"id":)" + deep + "}}");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(json::ErrJsonTooDeep));

  // A value built in code as deep is refused by the engine, not walked.
  json::Node value = json::Node::Integer(1);
  for (int i = 0; i < 100000; ++i) {
    std::vector<json::Node> items;
    items.push_back(std::move(value));
    value = json::Node::Array(std::move(items));
  }
  std::vector<json::Node::Member> vars;
  vars.emplace_back("id", std::move(value));
  Request r;
  r.document = testing::MustParse(ex.schema(), "query($id: ID!) { toolSession(id: $id) { id } }");
  r.variables = json::Node::Object(std::move(vars));
  EXPECT_EQ(ex.ExecuteOnce(std::move(r)), R"({"errors":[{"message":"Variables are nested deeper than 128 levels."}]})");
}


// A budget that grants room up to `limit` and records what was asked.
class Budget final : public AnswerBudget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  Status Grow(std::size_t bytes) override {
    asked = std::max(asked, bytes);
    if (bytes > limit_) return Fail("no room for the answer");
    return {};
  }
  std::size_t asked = 0;

 private:
  std::size_t limit_;
};

// The answer asks for room as it grows, whichever field is being written (under a field whose
// errors are its own, inside lists, in a subscription's event), and a refusal ends it whole.
TEST(Limits, AnAnswerGrowsOnlyAsItsBudgetAllows) {
  auto schema = DevApiSchema();
  Executor ex(schema);
  const std::string name(1000, 'n');
  ASSERT_TRUE(ex.Resolve("Query", "jobs", [&](const ResolveInfo&) -> Result<Value> {
    std::vector<Value> jobs(2000, Value::Map({{"id", Value::StringView(name)}}));
    return Value::List(std::move(jobs));
  }));
  const std::string refused = R"({"errors":[{"message":"no room for the answer"}],"data":null})";
  struct Case {
    std::size_t limit;
    bool answered;
  };
  for (const Case& c : {Case{kAnswerBudgetStep, false}, Case{1 << 20, false}, Case{4 << 20, true}}) {
    SCOPED_TRACE(c.limit);
    auto budget = std::make_shared<Budget>(c.limit);
    Request r;
    r.document = testing::MustParse(*schema, "{ jobs { id } }");
    r.answer_budget = budget;
    std::string answer = ex.ExecuteOnce(std::move(r));
    if (c.answered) {
      EXPECT_EQ(answer.size(), 2000 * (name.size() + 10) + 19);  // {"id":"…"}, and the frame
      EXPECT_GE(budget->asked, answer.size());
    } else {
      EXPECT_EQ(answer, refused);
      EXPECT_GT(budget->asked, c.limit);
    }
  }
  // Without a budget nothing is asked for.
  Request r;
  r.document = testing::MustParse(*schema, "{ jobs { id } }");
  EXPECT_TRUE(ex.ExecuteOnce(std::move(r)).starts_with(R"({"data":{"jobs":[{"id":")"));
}

}  // namespace
}  // namespace qv::graphql
