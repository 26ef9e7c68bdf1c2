// Master volume and mute of the default render endpoint through Core Audio. COM is set up on
// the thread that acquires the endpoint, which is also the only thread that uses it.
#include <windows.h>
// windows.h first: the Core Audio headers rely on its types.
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/audio_endpoint.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/com_scope.h"

namespace pelorin::platform {
namespace {

using windows::ComPtr;

[[noreturn]] void fail(const char* what, HRESULT result) {
  throw AudioError(std::string(what) + " failed (HRESULT " + windows::hresult_code(result) + ")");
}

void check(const char* what, HRESULT result) {
  if (FAILED(result)) {
    fail(what, result);
  }
}

// COM objects end through their own Release(), never through a base pointer's destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Hands Core Audio's volume and mute notifications to the listener. Core Audio calls OnNotify
// on a thread of its own; clearing the listener waits for a running call to end.
class VolumeNotifier final : public IAudioEndpointVolumeCallback {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IAudioEndpointVolumeCallback)) {
      *out = static_cast<IAudioEndpointVolumeCallback*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --_references;
    if (left == 0) {
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* data) override {
    (void)data;  // the user reads the new values itself
    std::lock_guard lock(_mutex);
    if (_listener) {
      _listener();
    }
    return S_OK;
  }
  void set_listener(std::function<void()> listener) {
    std::lock_guard lock(_mutex);
    _listener = std::move(listener);
  }

 private:
  ~VolumeNotifier() = default;  // only Release() deletes
  std::atomic<ULONG> _references{1};
  std::mutex _mutex;
  std::function<void()> _listener;
};
#pragma GCC diagnostic pop

class CoreAudioEndpoint : public AudioEndpoint {
 public:
  CoreAudioEndpoint() {
    IMMDeviceEnumerator* enumerator = nullptr;
    check("Creating the audio device enumerator",
          CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                           __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator)));
    ComPtr<IMMDeviceEnumerator> owned_enumerator(enumerator);
    IMMDevice* device = nullptr;
    check("Finding the default output device",
          enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device));
    ComPtr<IMMDevice> owned_device(device);
    IAudioEndpointVolume* volume = nullptr;
    check("Opening the output device's volume",
          device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                           reinterpret_cast<void**>(&volume)));
    _volume.reset(volume);
  }

  double get_level() override {
    float level = 0.0F;
    check("Reading the master volume", _volume->GetMasterVolumeLevelScalar(&level));
    return level;
  }

  void set_level(double level) override {
    const float clamped = static_cast<float>(level < 0.0 ? 0.0 : (level > 1.0 ? 1.0 : level));
    check("Setting the master volume", _volume->SetMasterVolumeLevelScalar(clamped, nullptr));
  }

  bool get_mute() override {
    BOOL muted = FALSE;
    check("Reading the mute state", _volume->GetMute(&muted));
    return muted != FALSE;
  }

  void set_mute(bool muted) override {
    check("Setting the mute state", _volume->SetMute(muted ? TRUE : FALSE, nullptr));
  }

  ~CoreAudioEndpoint() override {
    if (_notifier != nullptr) {
      _notifier->set_listener({});
      _volume->UnregisterControlChangeNotify(_notifier);
      _notifier->Release();
    }
  }

  // Registers once; later calls only swap the listener. False when Core Audio refuses the
  // registration: the user polls then.
  bool set_change_listener(std::function<void()> listener) override {
    if (_notifier == nullptr) {
      if (!listener) {
        return false;
      }
      auto* notifier = new VolumeNotifier();
      if (FAILED(_volume->RegisterControlChangeNotify(notifier))) {
        notifier->Release();
        return false;
      }
      _notifier = notifier;
    }
    _notifier->set_listener(std::move(listener));
    return true;
  }

  // The device's friendly name needs the property-store keys, which this build leaves out.
  AudioOutputInfo describe() override {
    return {"Windows Core Audio", "", "default output device", ""};
  }

 private:
  // Declared first so that COM outlives the interface released below it.
  windows::ComScope _com;
  ComPtr<IAudioEndpointVolume> _volume;
  VolumeNotifier* _notifier = nullptr;  // registered with _volume while set
};

}  // namespace

std::unique_ptr<AudioEndpoint> acquire_default_audio_endpoint() {
  return std::make_unique<CoreAudioEndpoint>();
}

// Core Audio is an in-process COM service that answers at once: no background connection.
AudioEndpointFactory make_audio_endpoint_factory() {
  return acquire_default_audio_endpoint;
}

namespace {

class CoreAudioConnector : public AudioConnector {
 public:
  std::unique_ptr<AudioEndpoint> acquire() override { return acquire_default_audio_endpoint(); }
};

}  // namespace

std::shared_ptr<AudioConnector> make_audio_connector() {
  return std::make_shared<CoreAudioConnector>();
}

}  // namespace pelorin::platform
