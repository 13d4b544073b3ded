/*
 * Passes the calls the API makes on an account manager straight to the app::Manager behind m_,
 * adding no checks, locks or state. Arguments go through unchanged except where the two sides
 * differ in shape: a fixed flag, an unpacked request body, an id taken out of a result. What the
 * manager throws therefore reaches the route as it is. Arguments taken by value are moved on, so
 * they are spent after the call.
 */
#include "api/manager_view.h"

#include "app/manager.h"

namespace corvane::api {

app::Bus& ManagerView::bus() { return m_.bus(); }
config::Store& ManagerView::config() { return m_.config(); }
std::string ManagerView::keyring_name() { return m_.keyring_name(); }
bool ManagerView::cache_enabled() { return m_.cache_enabled(); }
std::int64_t ManagerView::cache_size() { return m_.cache_size(); }
void ManagerView::clear_cache() { m_.clear_cache(); }
std::shared_ptr<const app::Account> ManagerView::get(const std::string& id) { return m_.get(id); }
bool ManagerView::is_offline(const std::string& id) { return m_.is_offline(id); }
// The flag is fixed to true: through this view an account can be marked offline, but the mark
// cannot be taken back.
void ManagerView::mark_offline(const std::string& id) { m_.set_offline(id, true); }

std::vector<app::Status> ManagerView::statuses() { return m_.statuses(); }
config::Account ManagerView::save_account(const Context& ctx, config::Account account, app::AccountSecrets secrets) {
  return m_.save_account(ctx, std::move(account), std::move(secrets));
}
void ManagerView::remove_account(const std::string& id) { m_.remove_account(id); }
void ManagerView::reconnect(const Context& ctx, const std::string& id) { m_.reconnect(ctx, id); }
void ManagerView::set_password(const Context& ctx, const std::string& id, const std::string& password) {
  m_.set_password(ctx, id, password);
}
void ManagerView::set_oauth_grant(const Context& ctx, const std::string& id, const std::string& sign_in) {
  m_.set_oauth_grant(ctx, id, sign_in);
}
void ManagerView::update_identities(const Context& ctx, const std::string& id, std::vector<mail::Identity> identities) {
  m_.update_identities(ctx, id, std::move(identities));
}
bool ManagerView::needs_password(const Error& err) { return m_.needs_password(err); }
std::shared_ptr<app::Outbox> ManagerView::outbox(const std::string& id) { return m_.outbox(id); }
std::string ManagerView::queue_message(const std::string& id, const mail::Draft& draft) {
  // The manager answers with the queued message; callers get its id alone.
  return m_.queue_message(id, draft).id;
}
// The outbox's send route calls this after it has put a named message up for retry.
void ManagerView::flush_outbox(const std::string& id) { m_.send_outbox(id); }
std::pair<std::string, std::string> ManagerView::start_microsoft_sign_in(const app::SignInRequestBody& b) {
  // The manager takes the fields singly, in the order email, tenant, client id, protocol.
  return m_.start_microsoft_sign_in(b.email, b.tenant, b.client_id, b.protocol);
}
app::SignInStatus ManagerView::microsoft_sign_in_status(const Context& ctx, const std::string& id,
                                                        std::chrono::milliseconds longest) {
  return m_.microsoft_sign_in_status(ctx, id, longest);
}
void ManagerView::cancel_microsoft_sign_in(const std::string& id) { m_.cancel_microsoft_sign_in(id); }

}  // namespace corvane::api
