// SPDX-License-Identifier: Apache-2.0
#include "Singleton.h"

#include <memory>
#include <stdexcept>
#include <type_traits>

#include "gtest/gtest.h"

namespace {

// Checks how CSingleton tracks the current object of a class: a new object replaces the registered
// one, a destroyed object withdraws only its own registration, and NewInstance returns the
// registered object or creates one. Each test type derives from the holder of itself and so has
// its own registration and count. These statics outlive a test, so reference counts are compared
// with a value read beforehand.
struct Plain : CSingleton<Plain> {};

struct Counted : CSingleton<Counted> {
  Counted() { ++constructed; }
  static int constructed;
};
int Counted::constructed = 0;

// Tells its owner when its own destructor has run.
struct Reporting : CSingleton<Reporting> {
  explicit Reporting(bool* destroyed) : m_pDestroyed(destroyed) {}
  ~Reporting() override { *m_pDestroyed = true; }
  bool* const m_pDestroyed;
};

// The base is complete when this throws, so the holder's destructor runs although Throwing's does
// not.
struct Throwing : CSingleton<Throwing> {
  Throwing() { throw std::runtime_error("construction fails"); }
};

TEST(Singleton, NullBeforeAnyInstanceAndLaterReplaces) {
  EXPECT_EQ(CSingleton<Plain>::GetInstance(), nullptr);
  Plain first;
  EXPECT_EQ(CSingleton<Plain>::GetInstance(), &first);
  {
    // Replaces first for good: once second is gone the answer is null, though first still lives.
    Plain second;
    EXPECT_EQ(CSingleton<Plain>::GetInstance(), &second);
  }
  // The destroyed object withdrew its own registration only.
  EXPECT_EQ(CSingleton<Plain>::GetInstance(), nullptr);
}

TEST(Singleton, DestroyingAnOlderObjectKeepsTheNewerRegistration) {
  auto* older = new Plain;
  Plain newer;
  delete older;
  EXPECT_EQ(CSingleton<Plain>::GetInstance(), &newer);
}

TEST(Singleton, DeletingThroughTheHolderRunsTheDerivedDestructorAndWithdraws) {
  // The reset below deletes a Reporting through its base, which is undefined without a virtual
  // destructor.
  static_assert(std::has_virtual_destructor_v<CSingleton<Reporting>>);
  bool destroyed = false;
  std::unique_ptr<CSingleton<Reporting>> holder(new Reporting(&destroyed));
  EXPECT_EQ(CSingleton<Reporting>::GetInstance(), holder.get());
  holder.reset();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(CSingleton<Reporting>::GetInstance(), nullptr);
}

TEST(Singleton, NewInstanceCreatesOnceAndCountsEveryCall) {
  const int refBefore = CSingleton<Counted>::m_nRef;
  Counted* a = CSingleton<Counted>::NewInstance();
  Counted* b = CSingleton<Counted>::NewInstance();
  EXPECT_EQ(a, b);
  // Counts from process start; no test above builds a Counted.
  EXPECT_EQ(Counted::constructed, 1);
  EXPECT_EQ(CSingleton<Counted>::m_nRef, refBefore + 2);
  // One delete ends the object, although two calls were counted.
  delete a;
  EXPECT_EQ(CSingleton<Counted>::GetInstance(), nullptr);
}

TEST(Singleton, NewInstanceAdoptsADirectlyBuiltObject) {
  const int constructedBefore = Counted::constructed;
  Counted direct;
  // Read after direct is built, so that only the NewInstance call is measured.
  const int refBefore = CSingleton<Counted>::m_nRef;
  EXPECT_EQ(CSingleton<Counted>::NewInstance(), &direct);
  EXPECT_EQ(Counted::constructed, constructedBefore + 1);
  EXPECT_EQ(CSingleton<Counted>::m_nRef, refBefore + 1);
}

TEST(Singleton, ThrowingConstructorLeavesNothingRegistered) {
  const int refBefore = CSingleton<Throwing>::m_nRef;
  EXPECT_THROW(CSingleton<Throwing>::NewInstance(), std::runtime_error);
  EXPECT_EQ(CSingleton<Throwing>::GetInstance(), nullptr);
  EXPECT_EQ(CSingleton<Throwing>::m_nRef, refBefore);
}

}  // namespace
