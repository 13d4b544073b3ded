-- The message-list request of one folder, as the page sends it.
-- Arguments after "--": token, account id, folder id.
function init(args)
  wrk.method = "POST"
  wrk.path = "/api/accounts/" .. args[2] .. "/messages/query"
  wrk.body = '{"folderId":"' .. args[3] .. '","offset":0,"limit":50,"sort":"date"}'
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["X-Corvane-Token"] = args[1]
end

function request()
  return wrk.format()
end
