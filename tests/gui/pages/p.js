import { invoke, report } from '/shared.js';

const value = await invoke('child_value');
const before = localStorage.getItem('persisted');
localStorage.setItem('persisted', value);
await report('storage', { before });
