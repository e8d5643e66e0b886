#pragma once
// A COM object for one WebView2 handler interface whose Invoke calls a C++ function, and an owner
// for the interfaces the host holds. Reference counts are atomic: the runtime may release a
// handler from another thread.

#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

namespace selka::platform::windows {

// Holds one reference to a COM interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  static ComPtr adopt(T* raw) {
    ComPtr p;
    p.raw_ = raw;
    return p;
  }
  static ComPtr retain(T* raw) {
    if (raw) raw->AddRef();
    return adopt(raw);
  }
  ComPtr(const ComPtr& other) : raw_(other.raw_) {
    if (raw_) raw_->AddRef();
  }
  ComPtr& operator=(ComPtr other) {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~ComPtr() {
    if (raw_) raw_->Release();
  }
  T* get() const { return raw_; }
  T* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // For out-parameters: releases what is held and answers the slot to fill.
  T** put() {
    *this = ComPtr();
    return &raw_;
  }

 private:
  T* raw_ = nullptr;
};

template <class Interface, class Method>
class ComCallback;

// The handler interface's one method, Invoke, calls `function_` with its arguments.
template <class Interface, class... Args>
class ComCallback<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public Interface {
 public:
  explicit ComCallback(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, Interface::kIid) || IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  ~ComCallback() = default;
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> function_;
};

// A new handler holding one reference, which the owner releases once it has handed it over.
template <class Interface, class Function>
auto make_callback(Function function) {
  using Callback = ComCallback<Interface, decltype(&Interface::Invoke)>;
  return ComPtr<Interface>::adopt(new Callback(std::move(function)));
}

}  // namespace selka::platform::windows
