// SPDX-License-Identifier: MIT
#include "transport/IdComponent.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/IdStack.h"

namespace {

std::vector<std::string>* gLog = nullptr;

class Probe : public TIdComponent {
 public:
  Probe(TComponent* owner, std::string name) : TIdComponent(owner), name_(std::move(name)) {}
  ~Probe() override {
    if (gLog) gLog->push_back("destroy " + name_);
  }
  TComponent* watched = nullptr;
  void Watch(TComponent* other) {
    watched = other;
    FreeNotification(other);
  }

 protected:
  void InitComponent() override {
    TIdComponent::InitComponent();
    if (gLog) gLog->push_back("init " + name_);
  }
  void Notification(TComponent* component, TOperation operation) override {
    if (operation == TOperation::opRemove && component == watched) {
      watched = nullptr;
      if (gLog) gLog->push_back(name_ + " forgets");
    }
    TIdComponent::Notification(component, operation);
  }

 private:
  std::string name_;
};

// InitComponent overrides run base first, after the object is complete.
class Derived : public Probe {
 public:
  explicit Derived(TComponent* owner) : Probe(owner, "derived") {}
  int initValue = 0;

 protected:
  void InitComponent() override {
    Probe::InitComponent();
    initValue = 42;
    if (gLog) gLog->push_back("init Derived");
  }
};

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override { gLog = &log; }
  void TearDown() override { gLog = nullptr; }
  std::vector<std::string> log;
};

TEST_F(ComponentTest, InitComponentRunsBaseToDerivedOnce) {
  auto c = MakeComponent<Derived>();
  EXPECT_EQ(c->initValue, 42);
  EXPECT_EQ(log, (std::vector<std::string>{"init derived", "init Derived"}));
}

TEST_F(ComponentTest, OwnedComponentFreedBeforeOwner) {
  auto owner = MakeComponent<Probe>("owner");
  Probe* child = MakeOwnedComponent<Probe>(owner.get(), "child");
  EXPECT_EQ(child->Owner(), owner.get());
  EXPECT_EQ(owner->ComponentCount(), 1);
  child->Free();
  EXPECT_EQ(owner->ComponentCount(), 0);
  owner.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"init owner", "init child", "destroy child",
                                           "destroy owner"}));
}

TEST_F(ComponentTest, OwnerDestroysWhatItStillOwnsBeforeLeavingItsOwner) {
  auto root = MakeComponent<Probe>("root");
  Probe* mid = MakeOwnedComponent<Probe>(root.get(), "mid");
  MakeOwnedComponent<Probe>(mid, "leaf1");
  MakeOwnedComponent<Probe>(mid, "leaf2");
  log.clear();
  mid->Free();
  EXPECT_EQ(root->ComponentCount(), 0);
  // The owned ones go last-created first, inside the destruction of their owner.
  EXPECT_EQ(log, (std::vector<std::string>{"destroy mid", "destroy leaf2", "destroy leaf1"}));
}

TEST_F(ComponentTest, FreeNotificationIsMutual) {
  auto a = MakeComponent<Probe>("a");
  auto b = MakeComponent<Probe>("b");
  a->Watch(b.get());
  b->Watch(a.get());
  b.reset();
  EXPECT_EQ(a->watched, nullptr);
  log.clear();
  a.reset();  // b's registration was dropped with b: nothing dangles.
  EXPECT_EQ(log, (std::vector<std::string>{"destroy a"}));
}

TEST_F(ComponentTest, SiblingsAreToldThroughTheirOwner) {
  auto owner = MakeComponent<Probe>("owner");
  Probe* client = MakeOwnedComponent<Probe>(owner.get(), "client");
  Probe* handler = MakeOwnedComponent<Probe>(owner.get(), "handler");
  client->Watch(handler);  // same owner: no registration, the owner passes the notice on
  handler->Free();
  EXPECT_EQ(client->watched, nullptr);
  client->Watch(MakeOwnedComponent<Probe>(owner.get(), "handler2"));
  log.clear();
  owner.reset();  // handler2 goes first (last created) and client is told before it goes
  EXPECT_EQ(log, (std::vector<std::string>{"destroy owner", "client forgets", "destroy handler2",
                                           "destroy client"}));
}

TEST_F(ComponentTest, FreeOfUnownedComponentIsRefused) {
  auto c = MakeComponent<Probe>("solo");
  EXPECT_THROW(c->Free(), EComponentError);
}

// The socket stack is there for as long as any component is, and goes with the last one.
TEST_F(ComponentTest, TheStackLivesAsLongAsAnyComponent) {
  // Each test runs in a process of its own (ctest): nothing else holds the stack here.
  if (GStack != nullptr) GTEST_SKIP() << "the stack is held by something else in this process";
  auto first = MakeComponent<Probe>("first");
  MakeOwnedComponent<Probe>(first.get(), "owned");
  TIdStack* const stack = GStack;
  ASSERT_NE(stack, nullptr);
  EXPECT_FALSE(stack->HostName().empty());
  auto second = MakeComponent<Probe>("second");
  EXPECT_EQ(GStack, stack) << "a second component made a stack of its own";
  first.reset();
  EXPECT_EQ(GStack, stack) << "the stack went while a component was left";
  second.reset();
  EXPECT_EQ(GStack, nullptr);
}

TEST_F(ComponentTest, WorkNestingAndTarget) {
  auto c = MakeComponent<Probe>("c");
  std::vector<std::string> events;
  c->OnWorkBegin = [&](TIdComponent*, TWorkMode, int64_t max) {
    events.push_back("begin " + std::to_string(max));
  };
  c->OnWork = [&](TIdComponent*, TWorkMode, int64_t n) { events.push_back(std::to_string(n)); };
  c->OnWorkEnd = [&](TIdComponent*, TWorkMode) { events.push_back("end"); };
  c->DoWork(wmRead, 5);  // outside any pair: nothing
  c->BeginWork(wmRead, 100);
  c->BeginWork(wmRead, 7);
  c->DoWork(wmRead, 10);
  c->DoWork(wmWrite, 10);
  c->EndWork(wmRead);
  c->DoWork(wmRead, 3);
  c->EndWork(wmRead);
  EXPECT_EQ(events, (std::vector<std::string>{"begin 100", "10", "13", "end"}));
  EXPECT_EQ(c->WorkInfo(wmRead).Current, 13);
  EXPECT_EQ(c->WorkInfo(wmRead).Max, 100);

  auto source = MakeComponent<Probe>("source");
  source->SetWorkTarget(c.get());
  source->BeginWork(wmWrite, 9);
  source->DoWork(wmWrite, 4);
  EXPECT_EQ(source->WorkInfo(wmWrite).Level, 0);
  EXPECT_EQ(c->WorkInfo(wmWrite).Current, 4);
  c.reset();  // the target's destruction clears the reference
  EXPECT_EQ(source->WorkTarget(), nullptr);
  // Work reported afterwards is the source's own again: outside a pair of its own, not counted
  // (and not passed to the target that is gone).
  source->DoWork(wmWrite, 1);
  EXPECT_EQ(source->WorkInfo(wmWrite).Current, 0);
  source->BeginWork(wmWrite, 2);
  source->DoWork(wmWrite, 1);
  EXPECT_EQ(source->WorkInfo(wmWrite).Current, 1);
  source->EndWork(wmWrite);
}

TEST_F(ComponentTest, StatusIsFormattedOnlyForAListener) {
  auto c = MakeComponent<Probe>("c");
  c->DoStatus(hsResolving, {u"mail.example"});  // no listener: nothing happens
  std::u16string text;
  TIdStatus status = hsStatusText;
  c->OnStatus = [&](TIdComponent*, TIdStatus s, const std::u16string& t) {
    status = s;
    text = t;
  };
  c->DoStatus(hsConnecting, {u"127.0.0.1"});
  EXPECT_EQ(status, hsConnecting);
  EXPECT_NE(text.find(u"127.0.0.1"), std::u16string::npos);
}

}  // namespace
