// The people view's state, shared by its panes. A leaf module.

export const peopleState = {
  acc: null, // the chosen account's id
  book: '', // the chosen address book, '' for all of them
  books: [],
  index: [], // the own cards as peoplesearch.buildIndex gives them
  listCut: false, // the server's list left cards out (answerCut)
  search: '',
  selected: null, // the selected card (own or directory)
  directory: [], // directory cards matching the search
  dirLoading: false,
  dirSeq: 0,
};
