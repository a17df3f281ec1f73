// The shared handles the full-screen interface works with, lent to the event loop beside the
// App: the agent (whose provider cell holds the provider's name), the session and its store, the
// configuration, the model cell, the approval gate and the receiving end of the turn's events.
//
// Threads: every handle here is shared with the turn task (and the gate with the approver).
// The session is behind `SharedSession::mutex`: a turn holds it for the whole turn, a slash
// command while it runs, and drawing only tries it (the status bar shows "?" while it is taken).
#pragma once

#include <memory>

#include "kavro/agent/agent.hpp"
#include "kavro/clipboard/clipboard.hpp"
#include "kavro/config/load.hpp"
#include "kavro/session/session.hpp"
#include "kavro/session/store.hpp"
#include "kavro/tools/approval.hpp"
#include "kavro/tui/app_wakeup.hpp"
#include "kavro/tui/session_mutex.hpp"

namespace kavro::tui {

struct SharedSession {
  explicit SharedSession(session::Session s) : session(std::move(s)) {}
  SessionMutex mutex;
  session::Session session;  // guarded by `mutex`
};

struct AppContext {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<SharedSession> session;
  std::shared_ptr<session::SessionStore> store;
  std::shared_ptr<const config::LoadedConfig> config;
  std::shared_ptr<agent::ModelCell> model_lock;
  tools::ApprovalGate gate;
  // The receiving end of the current turn's events; each turn gets a channel of its own.
  agent::EventReceiver events;
  // Where /copy and the copy keys put their text.
  clipboard::ClipboardWriter clipboard = kavro::clipboard::copy_to_clipboard;
  // Rung by turns, slash commands, the gate and resizes so the loop can sleep while idle; the
  // event loop makes one when none is given.
  std::shared_ptr<AppWakeup> wakeup = nullptr;
};

}  // namespace kavro::tui
