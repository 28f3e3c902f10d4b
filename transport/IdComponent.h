// SPDX-License-Identifier: MIT
// The component base: ownership, destruction notices, the construction hook, progress and
// status notifications, and each component's registration with the socket stack.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/SysUtils.h"

enum class TOperation { opInsert, opRemove };

// Misuse of the ownership rules (freeing a component that belongs to a caller's pointer).
DECLARE_EXCEPTION_CLASS(EComponentError, Exception);

// Components are built in two steps because a C++ constructor cannot reach a derived override:
// the constructor only records the owner; MakeComponent / MakeOwnedComponent then register the
// component with its owner and run the virtual InitComponent, whose overrides call their base
// first, so each class sets its defaults base to derived once the object is complete.
class TComponent {
 public:
  explicit TComponent(TComponent* owner);
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  // Notifies every registered component, destroys the owned ones, leaves the owner's list.
  virtual ~TComponent();

  TComponent* Owner() const { return FOwner; }
  int32_t ComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
  TComponent* Components(int32_t index) const { return FComponents.at(index).get(); }
  // True once destruction has begun.
  bool IsDestroying() const { return FDestroying; }

  // Registers mutual destruction notices between this component and other, so that either
  // one's destruction reaches the other's Notification. Nothing is registered between two
  // components of the same owner: the owner passes such notices on to all it owns.
  void FreeNotification(TComponent* other);
  // Drops the registration in both directions.
  void RemoveFreeNotification(TComponent* other);
  // Destroys an owned component now; it leaves its owner's list, so the owner will not touch
  // it again. A component without an owner belongs to the caller's pointer: raises
  // EComponentError.
  void Free();

 protected:
  // Sets the defaults; overrides call the base first.
  virtual void InitComponent();
  // Told that component is being inserted into / removed from this one's world. The base drops
  // a removed component from the notice list and passes the call on to every owned component.
  virtual void Notification(TComponent* component, TOperation operation);
  // The first steps of destruction (mark, notify, destroy owned, leave the owner), run once.
  // Destructors that must release something only after these steps call it first.
  void BeforeDestruction();

 private:
  friend struct TComponentCreation;
  void InsertComponent(std::unique_ptr<TComponent> component);
  void RemoveComponent(TComponent* component);
  void AddNotice(TComponent* other);
  void RemoveNotice(TComponent* other);

  TComponent* FOwner;
  std::vector<std::unique_ptr<TComponent>> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  bool FDestroying = false;
  bool FDestroyed = false;
};

struct TComponentCreation {
  static void Init(TComponent* component) { component->InitComponent(); }
  static void Insert(TComponent* owner, std::unique_ptr<TComponent> component) {
    owner->InsertComponent(std::move(component));
  }
};

// An unowned component; the caller owns it.
template <class T, class... A>
std::unique_ptr<T> MakeComponent(A&&... args) {
  std::unique_ptr<T> component(new T(nullptr, std::forward<A>(args)...));
  TComponentCreation::Init(component.get());
  return component;
}

// A component owned by owner (which destroys it with itself unless it is freed first). When
// InitComponent raises, the component leaves the owner again and is destroyed.
template <class T, class... A>
T* MakeOwnedComponent(TComponent* owner, A&&... args) {
  if (owner == nullptr) throw EComponentError(u"MakeOwnedComponent needs an owner");
  // The owner takes the new component over on the next line.
  T* component = new T(owner, std::forward<A>(args)...);  // NOLINT(cppcoreguidelines-owning-memory)
  TComponentCreation::Insert(owner, std::unique_ptr<TComponent>(component));
  try {
    TComponentCreation::Init(component);
  } catch (...) {
    component->Free();
    throw;
  }
  return component;
}

enum TWorkMode { wmRead = 0, wmWrite = 1 };

enum TIdStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted
};

// Progress of one work mode.
struct TIdWorkInfo {
  int64_t Current = 0;
  int64_t Max = 0;
  int32_t Level = 0;
};

class TIdComponent;
using TIdStatusEvent =
    std::function<void(TIdComponent* ASender, TIdStatus AStatus, const std::u16string& AText)>;
using TWorkEvent =
    std::function<void(TIdComponent* ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkBeginEvent =
    std::function<void(TIdComponent* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TIdComponent* ASender, TWorkMode AWorkMode)>;

// Base of every library component: one more user of the socket stack while it exists.
class TIdComponent : public TComponent {
 public:
  // Registers a user of the socket stack (the first one creates it); may raise its errors.
  explicit TIdComponent(TComponent* owner);
  // Releases the socket stack usage after everything else of the component base.
  ~TIdComponent() override;

  virtual void BeginWork(TWorkMode AWorkMode, int64_t ASize = 0);
  virtual void DoWork(TWorkMode AWorkMode, int64_t ACount);
  virtual void EndWork(TWorkMode AWorkMode);
  // Fires OnStatus (when set) with the status and its text, formatted with AArgs.
  void DoStatus(TIdStatus AStatus, std::initializer_list<FormatArg> AArgs = {});

  // The component that receives this one's progress instead of it; forgotten when destroyed.
  TIdComponent* WorkTarget() const { return FWorkTarget; }
  void SetWorkTarget(TIdComponent* AValue);
  const TIdWorkInfo& WorkInfo(TWorkMode AWorkMode) const { return FWorkInfos[AWorkMode]; }

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TIdWorkInfo FWorkInfos[2];
  TIdComponent* FWorkTarget = nullptr;
};

// The text DoStatus reports for a status (a format for its arguments).
const char16_t* IdStatusText(TIdStatus AStatus);
