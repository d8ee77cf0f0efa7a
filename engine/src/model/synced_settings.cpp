#include "model/synced_settings.hpp"

namespace model {

SyncedSettings SyncedSettings::of(const Settings& s) {
  return SyncedSettings{s.max_attempts, s.first_byte_timeout_secs, s.stream_idle_timeout_secs,
                        s.upstream_proxy, s.fallback_model};
}

void SyncedSettings::apply(Settings& s) const {
  if (max_attempts != 0) s.max_attempts = max_attempts;
  if (first_byte_timeout_secs != 0) s.first_byte_timeout_secs = first_byte_timeout_secs;
  if (stream_idle_timeout_secs != 0) s.stream_idle_timeout_secs = stream_idle_timeout_secs;
  s.upstream_proxy = upstream_proxy;
  s.fallback_model = fallback_model;
  s.sanitize();
}

}  // namespace model
