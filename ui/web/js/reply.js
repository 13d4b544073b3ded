// The start values of a reply, a reply to all, a forward or a reopened draft:
// recipients, subject and threading. Pure: no page, no server.

export const addrs = (list) => (Array.isArray(list) ? list : [])
  .filter((a) => a && a.email).map((a) => ({ name: a.name || '', email: a.email }));

// The first of each address, compared without case.
export function uniqueAddrs(list) {
  const seen = new Set();
  return list.filter((a) => {
    const k = a.email.toLowerCase();
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

export function cleanSubject(subject) {
  return String(subject || '').replace(/^(?:(?:re|aw|wg|fwd|fw)\s*:\s*)+/i, '');
}

const prefixed = (prefix, subject) => `${prefix}: ${cleanSubject(subject)}`;

// What answering or reopening `msg` sets: only the fields the mode decides
// ({ to, cc, bcc, subject } when set, and `reply` with the threading).
// own: the user's addresses in lower case, left out of a reply to all;
// sameAccount: the message is answered from the account that holds it, so
// the server may mark it answered or forwarded.
export function startValues(mode, msg, { own = new Set(), sameAccount = true } = {}) {
  const notOwn = (list) => addrs(list).filter((a) => !own.has(a.email.toLowerCase()));
  const reply = { inReplyTo: [], references: [], replyToId: '', forwardOfId: '' };
  if (mode === 'reply' || mode === 'replyAll') {
    const target = addrs(msg.replyTo).length ? addrs(msg.replyTo) : addrs(msg.from);
    reply.replyToId = sameAccount ? msg.id : '';
    if (msg.messageId) {
      reply.inReplyTo = [msg.messageId];
      reply.references = [...(Array.isArray(msg.references) ? msg.references : []), msg.messageId];
    }
    return {
      to: mode === 'reply' ? target : uniqueAddrs([...target, ...notOwn(msg.to)]),
      cc: mode === 'reply' ? [] : notOwn(msg.cc),
      subject: prefixed('AW', msg.subject),
      reply,
    };
  }
  if (mode === 'forward') {
    reply.forwardOfId = sameAccount ? msg.id : '';
    return { subject: prefixed('WG', msg.subject), reply };
  }
  if (mode === 'draft') {
    reply.inReplyTo = Array.isArray(msg.inReplyTo) ? msg.inReplyTo.slice() : [];
    reply.references = Array.isArray(msg.references) ? msg.references.slice() : [];
    // A recipient saved while still being typed comes back as the text it was.
    const typed = (key) => ((msg.emptyGroups || {})[key] || []).filter((s) => typeof s === 'string' && s)
      .map((s) => ({ name: '', email: s }));
    const field = (key) => [...addrs(msg[key]), ...typed(key)];
    return { to: field('to'), cc: field('cc'), bcc: field('bcc'), subject: msg.subject || '', reply };
  }
  return { reply };
}

// The identity that answers: for a draft the one it is from, else the one
// the message was sent to; undefined when none matches.
export function answeringIdentity(mode, msg, identities) {
  const mail = (i) => String(i.email || '').toLowerCase();
  if (mode === 'draft') {
    const sender = addrs(msg.from)[0];
    return sender ? identities.find((i) => mail(i) === sender.email.toLowerCase()) : undefined;
  }
  const rcpt = new Set([...addrs(msg.to), ...addrs(msg.cc)].map((a) => a.email.toLowerCase()));
  return identities.find((i) => rcpt.has(mail(i)));
}
