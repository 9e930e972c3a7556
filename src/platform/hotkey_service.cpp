/*
 * Registers hotkeys one by one; a HotkeyError becomes the batch's refusal, while any other
 * exception passes through to the caller.
 */
#include "platform/hotkey_service.h"

namespace platform {

BatchOutcome HotkeyService::register_hotkeys(std::vector<HotkeyRegistration> hotkeys) {
  BatchOutcome outcome;
  for (HotkeyRegistration& h : hotkeys) {
    try {
      register_hotkey(h.text, std::move(h.on_press));
    } catch (const HotkeyError& e) {
      outcome.refusal = e.what();
      break;
    }
    ++outcome.registered;
  }
  return outcome;
}

}  // namespace platform
