// The hashes of the keys a thread has lately put into the dicts it built,
// remembered by their bytes. Almost every key is a new str, and a dict asks
// each for its hash, which the interpreter computes with a keyed hash of the
// characters that costs more than making a short key; a record's keys repeat
// from record to record, so a key whose bytes were hashed before is given
// that same number before the dict asks. Only numbers are kept, never an
// object: every key is still the str its bytes decode to.
#pragma once

#include "str_from_utf8.hpp"
#include "string_hash.hpp"

#include <Python.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brelm::py {

class KeyHashes {
public:
  // Longer keys are rare and are hashed by the dict, as without a memory.
  static constexpr std::size_t kLongest = 32;

  // Gives `key`, an exact str whose UTF-8 is `text`, its hash: the
  // remembered one, or the interpreter's, which is then remembered. A str's
  // hash never fails. Nothing else holds a new key yet; the interpreter's
  // own strs, which are shared, keep the hash they have.
  void settle(PyObject *key, std::string_view text) noexcept {
    if (text.size() > kLongest) return;
    if (text.size() <= 2 &&
        is_interpreter_str(PyUnicode_GET_LENGTH(key), PyUnicode_MAX_CHAR_VALUE(key)))
      return;
    Slot &slot = slots_[string_hash(text) % kSlots];
    if (slot.length == text.size() + 1 && same_text(slot.bytes, text.data(), text.size())) {
      reinterpret_cast<PyASCIIObject *>(key)->hash = slot.hash;
      return;
    }
    slot.hash = PyObject_Hash(key);
    slot.length = static_cast<std::uint32_t>(text.size() + 1);
    std::memcpy(slot.bytes, text.data(), text.size());
  }

private:
  // Placed by one hash, each slot holding the last key that fell there.
  // Documents have tens to a few hundred distinct keys.
  static constexpr std::size_t kSlots = 512;
  struct Slot {
    Py_hash_t hash;
    std::uint32_t length; // the key's length plus one; 0: empty
    char bytes[kLongest];
  };
  Slot slots_[kSlots]{};
};

inline thread_local KeyHashes key_hashes;

// The calling thread's memory; finding it costs a call, so a builder finds
// it once.
inline KeyHashes &key_hashes_slot() noexcept {
  return key_hashes;
}

} // namespace brelm::py
