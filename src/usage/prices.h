// Model prices and the cost of tokens: the built-in price table of the public
// API prices (per million tokens, US dollars), the user's own rows laid over
// it, the normalisation of model names, the lookup of a model's row and the
// cost formula. Every priced figure of the daemon (agent task totals, usage
// reports) goes through usagePriceTable, usagePriceFor and usageCost.
//
// The user's rows are the meta record "prices" of the usage store
// ("zorvane-usage.db" in the state folder, bucket "usage_meta"), read through
// a replaceable reader (UsageMetaReader): its least form opens the store file
// for reading when it exists and closes it again; the usage store's owner
// installs a reader over its open store.
//
// Thread-safety: the built-in rows are built once and never changed; the
// other functions are pure apart from the reader, which is safe from any
// thread (the reader seam swaps whole values).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "usage/records.h"

namespace zv::usage {

inline constexpr std::string_view kUsageStoreFile = "zorvane-usage.db";
inline constexpr std::string_view kUsageMetaBucket = "usage_meta";
inline constexpr std::string_view kUsageMetaPrices = "prices";
inline constexpr std::string_view kUsagePricesChecked = "2026-09-28";

// One model price row; prices per million tokens, 0 = unset for the three
// cache prices.
struct UsagePrice {
  std::string Model;        // model
  std::string Provider;     // provider
  double Input = 0;         // input
  double Output = 0;        // output
  double CacheWrite = 0;    // cache_write (omitted when 0)
  double CacheWrite1h = 0;  // cache_write_1h (omitted when 0)
  double CacheRead = 0;     // cache_read (omitted when 0)
  std::string Checked;      // checked (omitted when empty)
  std::string Source;       // source (omitted when empty)
  bool Custom = false;      // custom (omitted when false)
};
Json usagePriceToJson(const UsagePrice& p);
// A row from its JSON; nullopt for a value that is not an object or whose
// known keys have the wrong type.
std::optional<UsagePrice> usagePriceFromJson(const Json& j);

// A built-in Anthropic row: cache writes at 1.25 and 2 times the input price,
// cache reads at cacheRead, or a tenth of the input price when it is 0.
UsagePrice anthropicPrice(std::string_view model, double input, double output, double cacheRead);
// The 37 built-in rows in table order.
const std::vector<UsagePrice>& usageBuiltinPrices();

// The price table in force: built-in rows overlaid by the user's rows (marked
// custom, replacing a built-in row of exactly the same model text), sorted by
// provider then model. A fresh list per call.
std::vector<UsagePrice> usagePriceTable();

// Trimmed, lower case, provider prefix ("a/b" -> "b"), bracketed tag and one
// "-YYYYMMDD" date suffix dropped.
std::string usageNormModel(std::string_view model);

// The row whose normalised model is the longest prefix of the normalised name
// that ends there or before "-" or "."; the first in table order among equal
// lengths. None for an empty name or "<synthetic>".
std::optional<UsagePrice> usagePriceFor(const std::vector<UsagePrice>& table,
                                        std::string_view model);

// The cost in US dollars, not rounded; reasoning tokens are not priced.
double usageCost(const UsageTokens& t, const UsagePrice& p);

// The reader of the usage store's meta records: the raw value of a record, or
// nullopt when it (or the store) is absent.
struct UsageMetaReader {
  std::function<std::optional<std::string>(std::string_view name)> read;
};
// A seam of the run's services object; an empty member keeps the least form.
void setUsageMetaReader(UsageMetaReader r);
std::optional<std::string> usageMetaRead(std::string_view name);

}  // namespace zv::usage
