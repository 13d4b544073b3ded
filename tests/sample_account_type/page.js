// The sample type's part of the account dialog, registered from outside the
// page's own modules.

import { registerAccountType } from '/js/accounttypes.js';

registerAccountType({
  name: 'sample',
  label: () => 'Sample – ein Beispieltyp',
  summary: (a) => `Sample ${a.sampleServer || ''}`,
  form({ a, input, row, heading }) {
    const fields = { sampleServer: input(a.sampleServer, { placeholder: 'https://sample.example.org/' }) };
    return { fields, rows: [heading('Sample'), row('Sample-Server', fields.sampleServer)] };
  },
  record: ({ fields }) => ({ sampleServer: fields.sampleServer.value.trim() }),
  check: (acc) => (acc.sampleServer ? '' : 'Bitte einen Sample-Server angeben.'),
});
