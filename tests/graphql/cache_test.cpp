/*
 * Exercises a document cache that parses query text on demand and hands out pointers to the
 * result. Equal pointers show a hit, different ones a new parse, and the size shows eviction and
 * that failures take no slot. The last part runs four threads on one small cache.
 */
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
  for (int i = 0; i < 1005; ++i) ASSERT_TRUE(cache.Get("{ a" + std::to_string(i) + ": jobs { id } }"));
  EXPECT_EQ(cache.size(), kDocumentCacheSize);

  DocumentCache shared(testing::DevApiSchema(), 50);
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // 7 and 80 share no factor, so each thread cycles through 80 texts, more than the 50
        // slots.
        std::string text = "{ a" + std::to_string((i * 7 + t) % 80) + ": jobs { id } }";
        auto d = shared.Get(text);
        if (!d || (*d)->operations.size() != 1) ++failures;
      }
    });
  }
  // Destroying the jthreads joins them before the checks.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared.size(), 50u);
}

}  // namespace
}  // namespace qv::graphql
