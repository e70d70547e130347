// Decoding the panel's answer: pure, so that it is fuzzed apart from the HTTPS exchange.
#include <array>

#include "cli/subscription.hpp"
#include "json/json.hpp"

namespace vestral::cli {
namespace {

constexpr std::array<std::string_view, 1> kResponseKeys = {"routes"};
// findMember gives a key's index in these arrays, or a negative value when the key is absent; the
// case numbers below follow this order.
constexpr std::array<std::string_view, 4> kRouteKeys = {"id", "name", "exitIP", "config"};

Result<SubRoute> decodeRoute(const json::Value& v, std::size_t index) {
  // Prefix for error field names, so the second route's id is reported as "routes[1].id".
  const std::string field = fmt::format("routes[{}]", index);
  if (auto st = json::expectObject(v, field); !st) return unexpected(std::move(st.error()));
  SubRoute r;
  for (const auto& m : v.members) {
    Status st;
    switch (json::findMember(m.key, kRouteKeys)) {
      case 0:
        st = json::readString(m.value, field + ".id", r.ID);
        break;
      case 1:
        st = json::readString(m.value, field + ".name", r.Name);
        break;
      case 2:
        st = json::readString(m.value, field + ".exitIP", r.ExitIP);
        break;
      case 3:
        // A null config leaves the route without one, and also undoes an earlier config member of
        // the same object.
        if (m.value.isNull()) {
          r.Config.reset();
          break;
        }
        if (m.value.kind != json::Kind::kObject) {
          st = unexpected(json::typeError(m.value, field + ".config", "object"));
          break;
        }
        // The config is decoded straight from the JSON value, so none of LoadClientConfig's
        // defaults are filled in.
        if (auto c = config::decodeClientConfig(m.value); c) {
          r.Config = std::move(*c);
        } else {
          st = unexpected(std::move(c.error()));
        }
        break;
      // Unknown keys, and negative results from findMember, are skipped.
      default:
        break;
    }
    if (!st) return unexpected(std::move(st.error()));
  }
  return r;
}

}  // namespace

Result<SubResponse> decodeSubResponse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return unexpected(std::move(doc.error()));
  if (doc->kind != json::Kind::kObject) {
    return unexpected(json::typeError(*doc, "subscription response", "object"));
  }
  SubResponse resp;
  for (const auto& m : doc->members) {
    // Only "routes" counts. Each occurrence clears the routes gathered so far, so the last
    // duplicate wins, and a null one leaves the list empty.
    if (json::findMember(m.key, kResponseKeys) != 0) continue;
    resp.routes.clear();
    if (m.value.isNull()) continue;
    if (m.value.kind != json::Kind::kArray) {
      return unexpected(json::typeError(m.value, "routes", "array"));
    }
    for (std::size_t i = 0; i < m.value.items.size(); ++i) {
      auto r = decodeRoute(m.value.items[i], i);
      // One bad route fails the whole response, and none of its routes are returned.
      if (!r) return unexpected(std::move(r.error()));
      resp.routes.push_back(std::move(*r));
    }
  }
  return resp;
}

}  // namespace vestral::cli
