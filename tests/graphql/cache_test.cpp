#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"

namespace qv::graphql {
namespace {

TEST(DocumentCache, KeepsTheMostRecentlyUsedDocuments) {
  DocumentCache cache(testing::DevApiSchema(), 2);
  auto a = cache.Get("{ jobs { id } }");
  auto b = cache.Get("{ me { fullName } }");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(cache.Get("{ jobs { id } }")->get(), a->get());  // hit; now most recent
  auto c = cache.Get("{ tools { id } }");                    // evicts the "me" document
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Get("{ jobs { id } }")->get(), a->get());
  // The old document is still held by b, so its address cannot be reused and a different pointer
  // proves a new parse.
  EXPECT_NE(cache.Get("{ me { fullName } }")->get(), b->get());
  // Failures are reported every time and never cached.
  auto bad = cache.Get("{ jobs { id }");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error()[0].message, "Syntax Error: Expected Name, found <EOF>.");
  EXPECT_EQ(cache.size(), 2u);
}

TEST(DocumentCache, DefaultCapacityAndConcurrentUse) {
  DocumentCache cache(testing::DevApiSchema());
  for (int i = 0; i < 1005; ++i)
    ASSERT_TRUE(cache.Get("{ a" + std::to_string(i) + ": jobs { id } }"));
  EXPECT_EQ(cache.size(), kDocumentCacheSize);

  DocumentCache shared(testing::DevApiSchema(), 50);
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string text = "{ a" + std::to_string((i * 7 + t) % 80) + ": jobs { id } }";
        auto d = shared.Get(text);
        if (!d || (*d)->operations.size() != 1) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared.size(), 50u);
}

// A document whose @include depends on a variable has its plans compiled at its requests, after
// the cache took it in; they count against the byte bound from then on. Each document below is
// about 1 KB of text and expands its fragment under 20 aliases.
std::string VariantDocument(int n) {
  std::string fields;
  for (int i = 0; i < 20; ++i) fields += " f" + std::to_string(i) + ": id";
  std::string spreads;
  for (int i = 0; i < 20; ++i)
    spreads += " j" + std::to_string(i) + ": jobs { ...F @include(if: $v) }";
  return "query Q" + std::to_string(n) + "($v: Boolean!) {" + spreads + " } fragment F on Job {" +
         fields + " }";
}

TEST(DocumentCache, PlansCompiledAfterCachingCountAgainstTheByteBound) {
  auto schema = testing::DevApiSchema();
  Executor ex(schema);
  ASSERT_TRUE(ex.Resolve("Query", "jobs",
                         [](const ResolveInfo&) -> Result<Value> { return Value::List({}); }));
  auto run = [&](const std::shared_ptr<const PreparedDocument>& doc, bool v) {
    Request r;
    r.document = doc;
    r.variables = nlohmann::ordered_json{{"v", v}};
    std::string out = ex.ExecuteOnce(std::move(r));
    EXPECT_TRUE(out.starts_with(R"({"data":{"j0":[])")) << out;
  };

  // Counted when compiled, not at the document's next use: both outcomes of $v.
  DocumentCache roomy(schema);
  auto doc = roomy.Get(VariantDocument(0));
  ASSERT_TRUE(doc) << doc.error()[0].message;
  const std::size_t cache_before = roomy.bytes(), doc_before = (*doc)->Bytes();
  run(*doc, true);
  run(*doc, false);
  EXPECT_GT((*doc)->Bytes(), 2 * doc_before) << "the fixture's plans are not large";
  EXPECT_EQ(roomy.bytes() - cache_before, (*doc)->Bytes() - doc_before);

  // What a bounded cache still holds (the documents it keeps besides this test) fits the bound
  // and is what it has counted.
  constexpr std::size_t kCapacity = 1 << 20;
  DocumentCache cache(schema, kDocumentCacheSize, kCapacity);
  std::vector<std::shared_ptr<const PreparedDocument>> docs;
  for (int n = 0; n < 200; ++n) {
    auto d = cache.Get(VariantDocument(n));
    ASSERT_TRUE(d);
    run(*d, n % 2 == 0);
    EXPECT_LE(cache.bytes(), kCapacity);
    docs.push_back(*d);
  }
  std::size_t held = 0, held_count = 0;
  for (const auto& d : docs) {
    if (d.use_count() > 1) held += d->Bytes(), ++held_count;
  }
  EXPECT_EQ(held_count, cache.size());
  EXPECT_LE(held, cache.bytes());
  EXPECT_LT(cache.size(), docs.size()) << "the bound evicted nothing";

  // Threads compiling plans for documents that others' documents evict meanwhile.
  DocumentCache shared(schema, kDocumentCacheSize, kCapacity / 4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          auto d = shared.Get(VariantDocument((i * 7 + t) % 60));
          if (d) run(*d, (i + t) % 2 == 0);
        }
      });
    }
  }
  EXPECT_LE(shared.bytes(), kCapacity / 4);
  EXPECT_GT(shared.size(), 0u);
}

}  // namespace
}  // namespace qv::graphql
