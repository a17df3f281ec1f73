// What the line interface and the full-screen interface take from the run. The run's own record
// belongs to the front end that builds it, above this library; this is the part the two
// interfaces use, with the agent left to a builder so that each interface can give it the
// approver it asks with.
//
// Ownership and threads: made on the main thread and moved into the interface, which owns it
// from then on and calls `make_agent` once, on that thread.
#pragma once

#include <functional>
#include <memory>

#include "kavro/agent/agent.hpp"
#include "kavro/config/load.hpp"
#include "kavro/session/session.hpp"
#include "kavro/session/store.hpp"
#include "kavro/tools/approval.hpp"

namespace kavro::tui {

struct ModeInputs {
  std::shared_ptr<const config::LoadedConfig> config;
  std::shared_ptr<agent::ModelCell> model;
  std::shared_ptr<session::SessionStore> store;
  session::Session session;
  // Builds the interface's agent over the run's configuration, model cell, provider and MCP
  // servers, asking with `asking`, or with the approver that allows every call when the run was
  // started with --yes (`asking` is then dropped unused).
  std::function<std::shared_ptr<agent::Agent>(std::shared_ptr<tools::Approver> asking)> make_agent;
};

}  // namespace kavro::tui
