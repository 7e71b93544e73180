-- Drives neovim's own LSP client against mivo lsp: open a file, wait for its diagnostics,
-- hover over a name, jump to a definition in another file. Writes what it saw to $OUT.
local mivo, dir, outPath = os.getenv("MIVO"), os.getenv("WORK"), os.getenv("OUT")
local lines = {}
local function out(s) table.insert(lines, s) end
local function finish()
  local f = io.open(outPath, "w")
  f:write(table.concat(lines, "\n") .. "\n")
  f:close()
  vim.cmd("qa!")
end

vim.cmd("edit " .. dir .. "/main.mivo")
local buf = vim.api.nvim_get_current_buf()
local id = vim.lsp.start_client({ name = "mivo", cmd = { mivo, "lsp" }, root_dir = dir })
vim.lsp.buf_attach_client(buf, id)

if not vim.wait(15000, function() return #vim.diagnostic.get(buf) > 0 end, 20) then
  out("no diagnostics")
  finish()
end
for _, d in ipairs(vim.diagnostic.get(buf)) do
  out(string.format("diagnostic %d:%d-%d:%d %s", d.lnum, d.col, d.end_lnum, d.end_col, d.message))
end

local uri = vim.uri_from_bufnr(buf)
local function request(method, line, character)
  local res = vim.lsp.buf_request_sync(buf, method, {
    textDocument = { uri = uri },
    position = { line = line, character = character },
  }, 10000)
  for _, r in pairs(res or {}) do
    if r.result then return r.result end
  end
end

-- After an emoji, two UTF-16 units: the name "size" starts at character 13.
local hover = request("textDocument/hover", 2, 14)
out("hover " .. (hover and hover.contents.value:gsub("\n", " | ") or "none"))

local def = request("textDocument/definition", 1, 19)
if def then
  vim.lsp.util.jump_to_location(def, "utf-16")
  local cursor = vim.api.nvim_win_get_cursor(0)
  out(string.format("definition %s %d:%d", vim.fn.expand("%:t"), cursor[1], cursor[2]))
else
  out("definition none")
end
vim.lsp.stop_client(id)
finish()
