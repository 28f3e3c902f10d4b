// SPDX-License-Identifier: MIT
// Component ownership, destruction notices and progress reporting.
#include "transport/IdComponent.h"

#include <algorithm>

#include "transport/IdStack.h"

TComponent::TComponent(TComponent* owner) : FOwner(owner) {}

TComponent::~TComponent() { BeforeDestruction(); }

void TComponent::BeforeDestruction() {
  if (FDestroyed) return;
  FDestroying = true;
  FDestroyed = true;
  // Everyone who asked is told first, while this component still owns its children.
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    other->RemoveNotice(this);
    other->Notification(this, TOperation::opRemove);
  }
  // Owned components go last-created first. Each leaves the list (its siblings are told)
  // before it is destroyed, so a sibling holding it without a registration can let go.
  while (!FComponents.empty()) {
    TComponent* child = FComponents.back().get();
    RemoveComponent(child);
    // RemoveComponent released the child from FComponents; this is its owner now.
    delete child;  // NOLINT(cppcoreguidelines-owning-memory)
  }
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::InsertComponent(std::unique_ptr<TComponent> component) {
  TComponent* c = component.get();
  c->FOwner = this;
  FComponents.push_back(std::move(component));
  Notification(c, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  // Siblings may refer to the leaving component without a registration of their own.
  Notification(component, TOperation::opRemove);
  for (auto it = FComponents.begin(); it != FComponents.end(); ++it) {
    if (it->get() == component) {
      // The caller takes the component over (or it is being destroyed already).
      it->release();  // NOLINT(bugprone-unused-return-value)
      FComponents.erase(it);
      break;
    }
  }
  component->FOwner = nullptr;
}

void TComponent::AddNotice(TComponent* other) {
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), other) == FFreeNotifies.end()) {
    FFreeNotifies.push_back(other);
  }
}

void TComponent::RemoveNotice(TComponent* other) {
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), other),
                      FFreeNotifies.end());
}

void TComponent::FreeNotification(TComponent* other) {
  if (other == nullptr || other == this) return;
  if (FOwner != nullptr && other->FOwner == FOwner) return;
  AddNotice(other);
  other->AddNotice(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (other == nullptr) return;
  RemoveNotice(other);
  other->RemoveNotice(this);
}

void TComponent::Free() {
  if (FOwner == nullptr) {
    throw EComponentError(u"A component without an owner is freed through its owning pointer");
  }
  delete this;
}

void TComponent::InitComponent() {}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == TOperation::opRemove && component != nullptr) RemoveFreeNotification(component);
  // By index and from the end: a child may leave the list while it is being told.
  for (size_t i = FComponents.size(); i > 0; --i) {
    if (i - 1 < FComponents.size()) FComponents[i - 1]->Notification(component, operation);
  }
}

TIdComponent::TIdComponent(TComponent* owner) : TComponent(owner) { TIdStack::IncUsage(); }

TIdComponent::~TIdComponent() {
  BeforeDestruction();
  TIdStack::DecUsage();
}

void TIdComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == TOperation::opRemove && component != nullptr && component == FWorkTarget) {
    FWorkTarget = nullptr;
  }
  TComponent::Notification(component, operation);
}

void TIdComponent::SetWorkTarget(TIdComponent* AValue) {
  if (FWorkTarget == AValue) return;
  if (FWorkTarget != nullptr) RemoveFreeNotification(FWorkTarget);
  FWorkTarget = AValue;
  if (FWorkTarget != nullptr) FreeNotification(FWorkTarget);
}

void TIdComponent::BeginWork(TWorkMode AWorkMode, int64_t ASize) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->BeginWork(AWorkMode, ASize);
    return;
  }
  TIdWorkInfo& info = FWorkInfos[AWorkMode];
  ++info.Level;
  if (info.Level == 1) {
    info.Max = ASize;
    info.Current = 0;
    if (OnWorkBegin) OnWorkBegin(this, AWorkMode, ASize);
  }
}

void TIdComponent::DoWork(TWorkMode AWorkMode, int64_t ACount) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->DoWork(AWorkMode, ACount);
    return;
  }
  TIdWorkInfo& info = FWorkInfos[AWorkMode];
  if (info.Level > 0) {
    info.Current += ACount;
    if (OnWork) OnWork(this, AWorkMode, info.Current);
  }
}

void TIdComponent::EndWork(TWorkMode AWorkMode) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->EndWork(AWorkMode);
    return;
  }
  TIdWorkInfo& info = FWorkInfos[AWorkMode];
  if (info.Level == 1 && OnWorkEnd) OnWorkEnd(this, AWorkMode);
  // An unmatched EndWork must not drive the level below zero and swallow the next BeginWork.
  if (info.Level > 0) --info.Level;
}

void TIdComponent::DoStatus(TIdStatus AStatus, std::initializer_list<FormatArg> AArgs) {
  if (!OnStatus) return;
  OnStatus(this, AStatus, Format(IdStatusText(AStatus), AArgs));
}

const char16_t* IdStatusText(TIdStatus AStatus) {
  switch (AStatus) {
    case hsResolving:
      return u"%s を解決しています。";
    case hsConnecting:
      return u"%s に接続しています。";
    case hsConnected:
      return u"%s に接続しました。";
    case hsDisconnecting:
      return u"切断しています。";
    case hsDisconnected:
      return u"切断しました。";
    case hsStatusText:
      return u"%s";
    case ftpTransfer:
      return u"転送中です。";
    case ftpReady:
      return u"転送の準備ができました。";
    case ftpAborted:
      return u"転送が中止されました。";
  }
  return u"";
}
