// A libwebrtc peer in Node (@roamhq/wrtc) for the data-channel interop suite. Signalling is
// JSON lines: the test writes to stdin, the peer writes to stdout. argv[2] is "offer" (the
// peer makes the tunnel's channel and offers) or "answer". Every message on a channel is
// echoed and reported with its size.
const { RTCPeerConnection } = require('@roamhq/wrtc');
const readline = require('readline');

const out = m => process.stdout.write(JSON.stringify(m) + '\n');
const pc = new RTCPeerConnection({ iceServers: [] });
pc.onicecandidate = e => out({ type: 'candidate', candidate: e.candidate ? e.candidate.candidate : '' });
pc.onconnectionstatechange = () => out({ type: 'state', state: pc.connectionState });

const wire = (ch, announce) => {
  ch.binaryType = 'arraybuffer';
  const open = () => out({ type: 'open', label: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits });
  ch.onopen = open;
  if (announce) open();
  ch.onmessage = e => {
    ch.send(e.data);
    out({ type: 'message', size: typeof e.data === 'string' ? e.data.length : e.data.byteLength });
  };
  ch.onclose = () => out({ type: 'close' });
};
pc.ondatachannel = e => wire(e.channel, e.channel.readyState === 'open');

async function handle(m) {
  if (m.type === 'offer') {
    await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    out({ type: 'answer', sdp: pc.localDescription.sdp });
  } else if (m.type === 'answer') {
    await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
  } else if (m.type === 'candidate') {
    await pc.addIceCandidate(m.candidate ? { candidate: m.candidate, sdpMid: '0', sdpMLineIndex: 0 } : null);
  } else if (m.type === 'quit') {
    pc.close();
    process.exit(0);
  }
}

let chain = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', line => {
  const m = JSON.parse(line);
  chain = chain.then(() => handle(m)).catch(e => out({ type: 'error', text: String(e) }));
});

if (process.argv[2] === 'offer') {
  wire(pc.createDataChannel('oxa-vpn', { ordered: false, maxRetransmits: 0 }), false);
  chain = chain.then(async () => {
    await pc.setLocalDescription(await pc.createOffer());
    out({ type: 'offer', sdp: pc.localDescription.sdp });
  });
}
