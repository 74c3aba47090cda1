/*
 * Tests Ref. Dereferencing an empty Ref raises kObjectNotSet, Is and As test and convert between
 * interfaces of one object, and SameObject compares objects rather than the interface held.
 */
#include "host/ref.h"

#include <gtest/gtest.h>

namespace host {
namespace {

class IA : public virtual Object {
 public:
  virtual int A() const = 0;
};
class IB : public virtual Object {
 public:
  virtual int B() const = 0;
};
class IC : public virtual Object {};
class Both : public IA, public IB {
 public:
  int A() const override { return 1; }
  int B() const override { return 2; }
};

// Returns the Error number that fn throws, or 0 when fn returns normally.
int ErrorNumberOf(auto&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.Number();
  }
  return 0;
}

TEST(Ref, EmptyReferenceRaisesError91) {
  Ref<IA> empty;
  EXPECT_EQ(ErrorNumberOf([&] { (void)empty->A(); }), err::kObjectNotSet);
  EXPECT_EQ(ErrorNumberOf([&] { (void)*empty; }), err::kObjectNotSet);
}

TEST(Ref, ConversionsAndTypeTests) {
  Ref<IA> a = MakeRef<Both>();
  EXPECT_TRUE(Is<IB>(a));
  EXPECT_FALSE(Is<IC>(a));
  EXPECT_FALSE(Is<IA>(Ref<IB>()));
  EXPECT_EQ(As<IB>(a)->B(), 2);
  EXPECT_EQ(ErrorNumberOf([&] { As<IC>(a); }), err::kTypeMismatch);
  // As on an empty Ref gives an empty Ref rather than raising kTypeMismatch.
  EXPECT_TRUE(As<IB>(Ref<IA>()).IsEmpty());
}

TEST(Ref, IdentityIgnoresTheInterfaceHeld) {
  auto obj = MakeRef<Both>();
  Ref<IA> a = obj;
  Ref<IB> b = obj;
  Ref<IB> other = MakeRef<Both>();
  EXPECT_TRUE(SameObject(a, b));
  EXPECT_FALSE(SameObject(a, other));
  EXPECT_FALSE(SameObject(a, Ref<IB>()));
  // Two empty references count as the same object.
  EXPECT_TRUE(SameObject(Ref<IA>(), Ref<IB>()));
}

}  // namespace
}  // namespace host
