// A local HTTPS server for the updater's tests: `node update_feed_server.mjs CERT KEY ROUTES` prints its
// port, then answers each path from the JSON file ROUTES, read afresh for every request:
// { "/path": { "status": 200, "headers": {...}, "body": "text" | "file": "/path", "stallAfter": bytes } }.
// A route with "stallAfter" sends that many bytes of its body and then nothing more.
import { readFileSync, appendFileSync } from 'node:fs'
import { createServer } from 'node:https'

const [cert, key, routesFile] = process.argv.slice(2)
const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (request, response) => {
  appendFileSync(`${routesFile}.log`, `${request.method} ${request.url}\n`)
  const route = JSON.parse(readFileSync(routesFile, 'utf8'))[request.url]
  if (route === undefined) {
    response.writeHead(404).end()
    return
  }
  const body = route.file !== undefined ? readFileSync(route.file) : Buffer.from(route.body ?? '')
  response.writeHead(route.status ?? 200, { 'content-length': body.length, ...(route.headers ?? {}) })
  if (route.stallAfter !== undefined) {
    response.write(body.subarray(0, route.stallAfter))
    return
  }
  response.end(body)
})
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`)
})
