// Secrets out of the body preview that a decision record carries off the
// host: the values of fields whose names say they hold a password, a token,
// a key, a session or a card number are replaced by the field rules' mask
// ("[MASKED]") in form, multipart (name=value&...) and JSON previews. Only
// the preview is changed: the analysis has already seen the values. Works on
// a preview cut short, so a JSON document need not be complete. Pure; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarn::agent::proxy {

// True for a field name that says it holds a secret, without regard to case,
// "-" and "_": password, passwd, pwd, pass, secret, token, access_token,
// refresh_token, id_token, api_key, apikey, client_secret, authorization,
// session, session_id, ssn, card numbers (card_number, cc_number,
// credit_card, ...), cvv, cvc, otp, pin; names ending in password, passwd, secret,
// token or apikey ("new_password", "x-api-key"); for a nested name
// ("user[password]", "user.password") its last part.
bool isSecretFieldName(std::string_view name);

// The preview with secret values masked. contentClass: normalizeContentType
// of the request's type ("form", "multipart", "json", ...); another class
// is read as JSON when it starts with "{" or "[", as name=value pairs
// otherwise.
std::string maskSecretFields(std::string_view preview, std::string_view contentClass);

}  // namespace quarn::agent::proxy
