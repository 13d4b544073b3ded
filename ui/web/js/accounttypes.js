// The account types the page offers. Each type's module (js/accounts/) brings
// its part of the account dialog and says where accounts of its type behave
// differently; the rest of the page asks here and names no type.
//
// A type is an object with:
//   name                  the record's type, as the server keeps it
//   label()               its entry in the dialog's type list
//   icon                  the icon of its account card ('mail' unless set)
//   form(ctx)             its part of the dialog: { rows, fields, ...state };
//                         ctx has the account, isNew and the row builders
//   record(part, chosen)  the record fields its form gives
//   credentials           the dialog asks for a user name and password (default true)
//   calendarServer        the dialog offers a CalDAV/CardDAV server
//   fileServer            the dialog offers a WebDAV folder (default true)
//   ownCertificates       the dialog offers own certificates (default true)
//   emailOptional         the account may have no address
//   and, each optional: summary(a), check(acc, part), checkNew(part),
//   body(part), certTarget(part, f), discovered(r, part, isNew),
//   hasServer(part), onShown(part), webdavPlaceholder(), signedIn(a),
//   and the behaviour flags below.
//
// Behaviour flags the page reads through trait() or typeHas():
//   mail (default true)    the type has mail folders
//   searchesEverywhere     its server searches all folders at once
//   attachmentsById        a message's attachment ids name the blob itself
//   childrenSendAsThemselves  a child account sends with its own address
//   delayedSend            the server holds a message to send later
//   serverIdentities       sender identities live on the server
//   microsoftSignIn        its secret is a Microsoft sign-in, not a password
//   sharesByAddress        collections are shared by plain addresses
//   organisationReplies    automatic replies inside and outside the organisation
//   serverRules            its server may offer mail rules (the account's capabilities say whether it does)
//   serverReplies          its server may offer automatic replies (the account's capabilities say whether it does)

const types = new Map();

export function registerAccountType(type) {
  types.set(type.name, type);
}

// In the order they registered.
export const accountTypes = () => [...types.values()];

// The type of this name, or an empty description for a name no module
// registered.
export const accountType = (name) => types.get(name) || { name };

// A behaviour of a type: its flag, or the default.
const DEFAULTS = { mail: true, credentials: true, fileServer: true, ownCertificates: true };
export const typeHas = (type, flag) => (flag in type ? !!type[flag] : !!DEFAULTS[flag]);

// A behaviour of an account's type.
export const trait = (acc, flag) => typeHas(accountType(acc && acc.type), flag);
