// The account types the page offers, in the order of the dialog's list; a
// new type is a module in this folder and a line here.

import { registerAccountType } from '../accounttypes.js';
import { jmapAccounts } from './jmap.js';
import { exchangeAccounts } from './exchange.js';
import { imapAccounts } from './imap.js';
import { davAccounts } from './dav.js';

for (const type of [jmapAccounts, exchangeAccounts, imapAccounts, davAccounts]) registerAccountType(type);
