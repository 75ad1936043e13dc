// The reference holder: every reference it takes it gives back once, and never one it was not given.
#include <gtest/gtest.h>

#include <utility>

#include "base/glib_holders.hpp"

namespace quarn::base {
namespace {

guint refs(GObject* object) { return g_atomic_int_get(&object->ref_count); }

class GRefTest : public ::testing::Test {
 protected:
  // The test's own reference keeps the object alive to be counted.
  GObject* object = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
  bool other_gone_ = false;
  ~GRefTest() override { g_object_unref(object); }
};

TEST_F(GRefTest, AdoptTakesOverRetainTakesItsOwn) {
  {
    auto retained = GRef<GObject>::retain(object);
    EXPECT_EQ(refs(object), 2u);
    g_object_ref(object);
    auto adopted = GRef<GObject>::adopt(object);
    EXPECT_EQ(refs(object), 3u);
  }
  EXPECT_EQ(refs(object), 1u);
}

TEST_F(GRefTest, CopiesCountMovesDoNot) {
  auto first = GRef<GObject>::retain(object);
  {
    GRef<GObject> copy = first;
    EXPECT_EQ(refs(object), 3u);
    GRef<GObject> moved = std::move(copy);
    EXPECT_EQ(refs(object), 3u);
    EXPECT_FALSE(copy);
    EXPECT_EQ(moved.get(), object);
  }
  EXPECT_EQ(refs(object), 2u);
  first.reset();
  first.reset();
  EXPECT_EQ(refs(object), 1u);
}

TEST_F(GRefTest, AssigningGivesBackTheOldReference) {
  GObject* other = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_weak_ref(other, [](gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; }, &other_gone_);
  auto held = GRef<GObject>::adopt(other);
  held = GRef<GObject>::retain(object);
  EXPECT_TRUE(other_gone_);
  EXPECT_EQ(refs(object), 2u);
  held = held;  // self-assignment keeps the one reference
  EXPECT_EQ(refs(object), 2u);
}

}  // namespace
}  // namespace quarn::base
