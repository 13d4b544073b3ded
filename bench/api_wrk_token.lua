-- A GET with the API token; arguments after "--": token.
function init(args)
  wrk.headers["X-Corvane-Token"] = args[1]
end

function request()
  return wrk.format()
end
