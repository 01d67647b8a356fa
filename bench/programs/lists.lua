local function build(n)
  local acc, i = {}, 0
  while i < n do
    acc[#acc + 1] = i
    i = i + 1
  end
  return acc
end
local function map(f, xs)
  local out = {}
  for k = 1, #xs do out[k] = f(xs[k]) end
  return out
end
local function filter(p, xs)
  local out = {}
  for k = 1, #xs do
    if p(xs[k]) then out[#out + 1] = xs[k] end
  end
  return out
end
local function reduce(f, init, xs)
  local acc = init
  for k = 1, #xs do acc = f(acc, xs[k]) end
  return acc
end
local total, rounds = 0, 0
while rounds < 12 do
  local xs = build(200000)
  local doubled = map(function(x) return x * 2 end, xs)
  local kept = filter(function(x) return x % 3 == 0 end, doubled)
  total = total + reduce(function(acc, x) return acc + x end, 0, kept)
  rounds = rounds + 1
end
print(total)
