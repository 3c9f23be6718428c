#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/json_read.h"
#include "base/json_write.h"

namespace dh {

// How a member of record R that is not a plain text, integer, boolean or
// number (a nested record, a table, an optional record, a value worked out
// from several members) is read from its value and written after its key.
// `Empty` says whether the member counts as empty for OmitEmpty; without it
// the member is never empty. A codec without `Read` belongs to a record that
// is only ever written; reading passes over its key.
template <class R>
struct JsonCodec {
  std::function<Result<void>(const JsonValue&, R&)> Read;
  std::function<void(JsonWriter&, const R&)> Write;
  std::function<bool(const R&)> Empty;
};

// One member of a JSON record R: its key, the data member that holds it
// (text, 64-bit integer, boolean or number) or the codec of a structured
// member, and whether it is left out on writing when empty (an empty text,
// 0, false, or what the codec's `Empty` says). `OmitWhen`, where the rule is
// another one (a negative figure, a member that only means something beside
// another), decides alone whether the member is left out.
template <class R>
struct JsonField {
  std::string_view Key;
  std::variant<std::string R::*, int64_t R::*, bool R::*, double R::*, JsonCodec<R>> Member;
  bool OmitEmpty = false;
  bool (*OmitWhen)(const R&) = nullptr;
};

// A record's field table, in the order of its JSON object. The same table
// writes and reads the record, so a key is spelled in one place only.
template <class R, size_t N>
using JsonFields = std::array<JsonField<R>, N>;

// Writes r as one JSON object: the fields in table order, empty ones marked
// OmitEmpty left out, and those their OmitWhen leaves out.
template <class R, size_t N>
void WriteJsonRecord(JsonWriter& w, const R& r, const JsonFields<R, N>& fields) {
  w.BeginObject();
  for (const JsonField<R>& f : fields) {
    if (f.OmitWhen && f.OmitWhen(r)) continue;
    std::visit(
        [&](const auto& member) {
          using Member = std::decay_t<decltype(member)>;
          if constexpr (std::is_same_v<Member, JsonCodec<R>>) {
            if (f.OmitEmpty && member.Empty && member.Empty(r)) return;
            w.Key(f.Key);
            member.Write(w, r);
          } else {
            const auto& value = r.*member;
            bool empty;
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
              empty = value.empty();
            } else {
              empty = value == std::decay_t<decltype(value)>{};
            }
            if (!(f.OmitEmpty && empty)) w.Field(f.Key, value);
          }
        },
        f.Member);
  }
  w.EndObject();
}

// Reads a record from a JSON object (or null, which gives an empty record)
// by the rules of DecodeObject: unknown keys ignored, missing ones left empty,
// a null member empties its field, the later occurrence of a key wins, and a
// value of the wrong type is an error. `what` names the record in the error
// for a value that is not an object.
template <class R, size_t N>
Result<R> ReadJsonRecord(const JsonValue& v, std::string_view what,
                         const JsonFields<R, N>& fields) {
  std::array<std::string_view, N> keys;
  for (size_t i = 0; i < N; ++i) keys[i] = fields[i].Key;
  R r{};
  auto decoded = DecodeObject(v, what, keys, [&](size_t i, const JsonValue& val) -> Result<void> {
    return std::visit(
        [&](const auto& member) -> Result<void> {
          using Member = std::decay_t<decltype(member)>;
          if constexpr (std::is_same_v<Member, JsonCodec<R>>) {
            if (!member.Read) return Ok();
            return member.Read(val, r);
          } else {
            auto& target = r.*member;
            using Target = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<Target, std::string>) {
              return ReadString(val, fields[i].Key, target);
            } else if constexpr (std::is_same_v<Target, bool>) {
              return ReadBool(val, fields[i].Key, target);
            } else if constexpr (std::is_same_v<Target, double>) {
              return ReadDouble(val, fields[i].Key, target);
            } else {
              return ReadInt64(val, fields[i].Key, target);
            }
          }
        },
        fields[i].Member);
  });
  if (!decoded) return Fail(decoded.error());
  return r;
}

// Codecs for structured members. Each reads its value into a fresh record or
// table that then replaces the member as a whole, so a key named twice is the
// later value alone, never a merge of the two. The tables they are given must
// outlive them (they are meant for tables of static storage). A table that
// holds a codec is initialised when the program starts, not at compile time
// as one of text and integer fields only is, so no static initialiser of
// another file may read or write its records.

// A nested record, read and written by its own table; null reads as an
// empty record. `empty` (optional) decides when the member counts as empty.
template <class R, class M, size_t N>
JsonCodec<R> JsonRecordMember(M R::*member, std::string_view what, const JsonFields<M, N>& fields,
                              std::type_identity_t<std::function<bool(const M&)>> empty = nullptr) {
  JsonCodec<R> codec{
      .Read = [member, what, &fields](const JsonValue& v, R& r) -> Result<void> {
        auto value = ReadJsonRecord(v, what, fields);
        if (!value) return Fail(value.error());
        r.*member = std::move(*value);
        return Ok();
      },
      .Write = [member, &fields](JsonWriter& w,
                                 const R& r) { WriteJsonRecord(w, r.*member, fields); },
      .Empty = nullptr,
  };
  if (empty) codec.Empty = [member, empty](const R& r) { return empty(r.*member); };
  return codec;
}

// A record that may be absent: null leaves none, an object gives one; it
// is empty when absent.
template <class R, class M, size_t N>
JsonCodec<R> JsonOptionalRecord(std::optional<M> R::*member, std::string_view what,
                                const JsonFields<M, N>& fields) {
  return JsonCodec<R>{
      .Read = [member, what, &fields](const JsonValue& v, R& r) -> Result<void> {
        if (v.IsNull()) {
          (r.*member).reset();
          return Ok();
        }
        auto value = ReadJsonRecord(v, what, fields);
        if (!value) return Fail(value.error());
        r.*member = std::move(*value);
        return Ok();
      },
      .Write = [member, &fields](JsonWriter& w,
                                 const R& r) { WriteJsonRecord(w, *(r.*member), fields); },
      .Empty = [member](const R& r) { return !(r.*member).has_value(); },
  };
}

// A table of records under keys taken as written: an object whose members
// are the entries (a key named twice keeps its later entry), or null for an
// empty table. `what` names the table and `entryWhat` an entry in the errors
// for values that are not objects. Written in ascending key order.
template <class R, class M, size_t N>
JsonCodec<R> JsonRecordTable(std::map<std::string, M> R::*member, std::string_view what,
                             std::string_view entryWhat, const JsonFields<M, N>& fields) {
  return JsonCodec<R>{
      .Read = [member, what, entryWhat, &fields](const JsonValue& v, R& r) -> Result<void> {
        std::map<std::string, M> table;
        if (!v.IsNull()) {
          if (v.Type != JsonValue::Type::kObject) {
            return Fail("cannot decode " + std::string(v.TypeName()) + " into " +
                        std::string(what));
          }
          for (const auto& [key, value] : v.Members) {
            auto entry = ReadJsonRecord(value, entryWhat, fields);
            if (!entry) return Fail(entry.error());
            table[key] = std::move(*entry);
          }
        }
        r.*member = std::move(table);
        return Ok();
      },
      .Write =
          [member, &fields](JsonWriter& w, const R& r) {
            w.BeginObject();
            for (const auto& [key, entry] : r.*member) {
              w.Key(key);
              WriteJsonRecord(w, entry, fields);
            }
            w.EndObject();
          },
      .Empty = nullptr,
  };
}

// Codecs of records that are only written (results and snapshots sent to the
// page). They take the writer of the member's own type, so a type written
// in several records keeps one writer.

// A member written by `write`.
template <class R, class M>
JsonCodec<R> JsonWrittenMember(M R::*member, void (*write)(JsonWriter&, const M&)) {
  return JsonCodec<R>{
      .Read = nullptr,
      .Write = [member, write](JsonWriter& w, const R& r) { write(w, r.*member); },
      .Empty = nullptr,
  };
}

// A member that may be absent (a std::optional or a pointer): what it holds
// written by `write`, null when absent. It is empty when absent.
template <class R, class P, class M>
JsonCodec<R> JsonWrittenPointee(P R::*member, void (*write)(JsonWriter&, const M&)) {
  return JsonCodec<R>{
      .Read = nullptr,
      .Write =
          [member, write](JsonWriter& w, const R& r) {
            if (r.*member) {
              write(w, *(r.*member));
            } else {
              w.Null();
            }
          },
      .Empty = [member](const R& r) { return !(r.*member); },
  };
}

// A time written as RFC 3339 text in UTC with its fraction
// (FormatRFC3339Nano).
template <class R>
JsonCodec<R> JsonTimeMember(std::chrono::system_clock::time_point R::*member) {
  return JsonCodec<R>{
      .Read = nullptr,
      .Write = [member](JsonWriter& w, const R& r) { w.String(FormatRFC3339Nano(r.*member)); },
      .Empty = nullptr,
  };
}

// A value worked out from the record by `write`.
template <class R>
JsonCodec<R> JsonWrittenValue(std::function<void(JsonWriter&, const R&)> write) {
  return JsonCodec<R>{.Read = nullptr, .Write = std::move(write), .Empty = nullptr};
}

}  // namespace dh
